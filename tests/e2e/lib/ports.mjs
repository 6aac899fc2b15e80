// Loopback ports for the processes the tests start. A port taken from the
// kernel's ephemeral range and handed on after closing it can be given to
// anyone in between, so the tests use ports below that range instead, each
// held through a lock until its process has ended. Locks are per network
// namespace, as ports are, and shared by every test run on the machine.
//
// The lock of a TCP port is a UDP socket bound to the same port on loopback:
// the two protocols' ports are apart, so it leaves the TCP port free for the
// process that is to listen there; binding it is atomic, and the kernel lets
// go of it the moment its holder ends, however it ends. No lock outlives a
// killed run, and no waiter has to judge whether a holder is dead. (Node 18,
// Debian 12's, cuts a Unix socket name at its first NUL byte, so that every
// abstract socket name becomes the same empty one: one lock for all ports.)
import { readFileSync, readlinkSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { createSocket } from 'node:dgram';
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

function bindUdp(port) {
  return new Promise((resolve, reject) => {
    const socket = createSocket({ type: 'udp4', reuseAddr: false });
    socket.once('error', (err) => {
      try {
        socket.close();
      } catch {
        // already closed by the failed bind
      }
      if (err.code === 'EADDRINUSE') resolve(null);
      else reject(err);
    });
    socket.bind({ port, address: '127.0.0.1', exclusive: true }, () => {
      // Held while the process lives, without keeping it alive.
      socket.unref();
      resolve(socket);
    });
  });
}

// Runs of checkouts from before the UDP locks take a listening socket in
// the abstract socket namespace, where Node can name one (from Node 20). The
// name is taken too, so that they and we keep apart.
function bindAbstract(name) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', (err) => (err.code === 'EADDRINUSE' ? resolve(null) : reject(err)));
    server.listen({ path: `\0${name}`, exclusive: true }, () => {
      server.unref();
      resolve(server);
    });
  });
}

let abstractNames = null;
// Whether two abstract names are two sockets here.
function abstractNamesWork() {
  abstractNames ??= (async () => {
    const probe = `kalvora-e2e-probe-${process.pid}`;
    const a = await bindAbstract(`${probe}-a`).catch(() => null);
    const b = a && (await bindAbstract(`${probe}-b`).catch(() => null));
    for (const s of [a, b]) if (s) await new Promise((r) => s.close(r));
    return Boolean(a && b);
  })();
  return abstractNames;
}

// Where this Node cannot name one, a run of an older checkout under a Node
// that can may hold the name: the kernel's list of this network namespace's
// Unix sockets shows it (padded with NULs, which it shows as "@").
async function abstractListed(name) {
  const table = await readFile('/proc/net/unix', 'latin1').catch(() => '');
  const shown = ` @${name}`;
  return table.split('\n').some((line) => {
    const at = line.indexOf(shown);
    if (at < 0) return false;
    const rest = line.slice(at + shown.length);
    return rest === '' || /^@*$/.test(rest);
  });
}

const closeServer = (server) => new Promise((r) => server.close(r));
const closeSocket = (socket) => new Promise((r) => socket.close(r));

// The port's lock sockets, or null while someone else holds one of them.
async function bindLock(port) {
  const udp = await bindUdp(port);
  if (!udp) return null;
  if (!(await abstractNamesWork())) {
    if (await abstractListed(`kalvora-e2e-port-${port}`)) {
      await closeSocket(udp);
      return null;
    }
    return { close: () => closeSocket(udp) };
  }
  const older = await bindAbstract(`kalvora-e2e-port-${port}`).catch(async (err) => {
    await closeSocket(udp);
    throw err;
  });
  if (!older) {
    await closeSocket(udp);
    return null;
  }
  return { close: () => Promise.all([closeSocket(udp), closeServer(older)]) };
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

// The lock of `port`, or null while another holds it; resolves with its
// release.
async function tryLock(port) {
  const lock = await bindLock(port);
  if (!lock) return null;
  if (await legacyHeld(port)) {
    await lock.close();
    return null;
  }
  const dropLegacy = await showLegacy(port);
  let released = false;
  return async () => {
    if (released) return;
    released = true;
    await dropLegacy();
    await lock.close();
  };
}

// Waits until the lock of `port` is ours; resolves with its release.
export async function lockPort(port, { timeoutMs = 30 * 60 * 1000 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const release = await tryLock(port);
    if (release) return release;
    if (Date.now() > end) throw new Error(`port-${port} stayed locked for ${timeoutMs} ms`);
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
