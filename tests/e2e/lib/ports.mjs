// Loopback ports for the processes the tests start. A port taken from the
// kernel's ephemeral range and handed on after closing it can be given to
// anyone in between, so the tests use ports below that range instead, each
// held through a lock until its process has ended. Locks are per network
// namespace, as ports are, and shared by every test run on the machine.
//
// A lock is a listening socket in the network namespace's abstract socket
// namespace: binding its name is atomic, and the kernel lets go of it the
// moment its holder ends, however it ends. No lock outlives a killed run,
// and no waiter has to judge whether a holder is dead.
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

// The listening socket, or null while someone else holds the name.
function bindLock(key) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', (err) => (err.code === 'EADDRINUSE' ? resolve(null) : reject(err)));
    server.listen({ path: `\0kalvora-e2e-${key}`, exclusive: true }, () => {
      // Held while the process lives, without keeping it alive.
      server.unref();
      resolve(server);
    });
  });
}

// Runs from checkouts older than these locks take a folder per port that
// holds the creator's PID. Until none of them is left, their locks are
// honoured and ours shown to them the same way.
function legacyDir(port) {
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

const legacyPid = (port) => readFile(join(legacyDir(port), 'pid'), 'utf8').then(Number, () => 0);

// A folder without a PID is what a run killed between its two steps left.
async function legacyHeld(port) {
  const holder = await legacyPid(port);
  return holder > 0 && holder !== process.pid && alive(holder);
}

async function showLegacy(port) {
  const dir = legacyDir(port);
  await mkdir(dir).catch(() => {});
  await writeFile(join(dir, 'pid'), String(process.pid)).catch(() => {});
  return async () => {
    if ((await legacyPid(port)) === process.pid) await rm(dir, { recursive: true, force: true });
  };
}

// The lock named `key`, or null while another holds it; resolves with its
// release.
export async function tryLock(key, port = null) {
  const server = await bindLock(key);
  if (!server) return null;
  if (port !== null && (await legacyHeld(port))) {
    await new Promise((r) => server.close(r));
    return null;
  }
  const dropLegacy = port === null ? async () => {} : await showLegacy(port);
  let released = false;
  return async () => {
    if (released) return;
    released = true;
    await dropLegacy();
    await new Promise((r) => server.close(r));
  };
}

const portLock = (port) => tryLock(`port-${port}`, port);

// Waits until the lock named `key` is ours; resolves with its release.
export async function waitForLock(key, { timeoutMs = 30 * 60 * 1000, port = null } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const release = await tryLock(key, port);
    if (release) return release;
    if (Date.now() > end) throw new Error(`${key} stayed locked for ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Waits until the lock of `port` is ours; resolves with its release.
export const lockPort = (port, { timeoutMs } = {}) => waitForLock(`port-${port}`, { timeoutMs, port });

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
    const release = await portLock(port);
    if (!release) continue;
    if (await bindable(port)) return { port, release };
    await release();
  }
  throw new Error(`no free port in ${FIRST}–${FIRST + COUNT - 1}`);
}
