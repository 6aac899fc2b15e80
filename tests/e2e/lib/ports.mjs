// Loopback ports for the processes the tests start. A port taken from the
// kernel's ephemeral range and handed on after closing it can be given to
// anyone in between, so the tests use ports below that range instead, each
// held through a lock until its process has ended. Locks are per network
// namespace, as ports are, and shared by every test run on the machine.
import { readFileSync, readlinkSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Below Linux's default ephemeral range (32768–60999), so no connection of
// this machine gets one of these as its local port by chance.
const FIRST = 20000;
const COUNT = 8000;

function ephemeralRange() {
  try {
    const [lo, hi] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    return { lo, hi };
  } catch {
    return { lo: 32768, hi: 60999 };
  }
}

function lockDir(port) {
  const netns = readlinkSync('/proc/self/ns/net').replace(/\D/g, '');
  return join(tmpdir(), `kalvora-e2e-port-${port}-net${netns}.lock`);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// mkdir is atomic: whoever creates the folder holds the lock. A holder that
// died without releasing it is recognised by its PID.
async function tryLock(port) {
  const dir = lockDir(port);
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      await mkdir(dir);
      await writeFile(join(dir, 'pid'), String(process.pid));
      return async () => rm(dir, { recursive: true, force: true });
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    const holder = Number(await readFile(join(dir, 'pid'), 'utf8').catch(() => ''));
    if (!holder || alive(holder)) return null;
    await rm(dir, { recursive: true, force: true });
  }
  return null;
}

// Waits until the lock of `port` is ours; resolves with its release.
export async function lockPort(port, { timeoutMs = 30 * 60 * 1000 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const release = await tryLock(port);
    if (release) return release;
    if (Date.now() > end) throw new Error(`port ${port} stayed locked for ${timeoutMs} ms (${lockDir(port)})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function bindable(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A port of our range that no other test holds and nothing else listens
// on: {port, release}.
export async function reservePort() {
  const { lo, hi } = ephemeralRange();
  const start = (process.pid * 7919) % COUNT;
  for (let i = 0; i < COUNT; i++) {
    const port = FIRST + ((start + i) % COUNT);
    if (port >= lo && port <= hi) continue;
    const release = await tryLock(port);
    if (!release) continue;
    if (await bindable(port)) return { port, release };
    await release();
  }
  throw new Error(`no free port in ${FIRST}–${FIRST + COUNT - 1}`);
}
