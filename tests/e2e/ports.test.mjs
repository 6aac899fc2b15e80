// The port locks every test run on the machine shares: a holder that dies
// at any moment frees its lock at once, and of many waiters for one lock
// only one holds it at a time. The children are separate processes, as the
// runs that share the locks are. The port numbers here are lock names only,
// below the range the harness hands out; nothing listens on them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const PORTS = fileURLToPath(new URL('./lib/ports.mjs', import.meta.url));
// One port per run of this file, so runs in other checkouts keep apart.
const portFor = (n) => 19000 + ((process.pid * 8 + n) % 1000);

// A child that takes the lock, says "held <ms>" when it has it, keeps it for
// `holdMs`, says "released <ms>" and ends (or waits to be killed).
function holder(port, holdMs) {
  const script = `
    const { lockPort } = await import(${JSON.stringify(PORTS)});
    const release = await lockPort(${port}, { timeoutMs: 20000 });
    console.log('held', performance.timeOrigin + performance.now());
    if (${holdMs} < 0) setInterval(() => {}, 1000);
    else setTimeout(async () => {
      console.log('released', performance.timeOrigin + performance.now());
      await release();
    }, ${holdMs});`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let buffered = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    buffered += d;
    for (let nl; (nl = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(nl + 1)) {
      lines.push(buffered.slice(0, nl).split(' '));
      waiters.splice(0).forEach((w) => w());
    }
  });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const said = async (word) => {
    for (;;) {
      const line = lines.find(([w]) => w === word);
      if (line) return Number(line[1]);
      await Promise.race([new Promise((r) => waiters.push(r)), exited]);
      if (child.exitCode !== null || child.signalCode !== null) {
        const late = lines.find(([w]) => w === word);
        if (late) return Number(late[1]);
        throw new Error(`the holder ended (${child.exitCode ?? child.signalCode}) before saying ${word}`);
      }
    }
  };
  return { child, said, exited };
}

test('a holder killed at any moment never keeps its lock', async () => {
  const { lockPort } = await import(PORTS);
  // Killed while holding it.
  const port = portFor(0);
  const killed = holder(port, -1);
  await killed.said('held');
  killed.child.kill('SIGKILL');
  await killed.exited;
  const release = await lockPort(port, { timeoutMs: 3000 });
  await release();

  // What a run killed between making its lock folder and writing its PID
  // left, in the form runs of older checkouts still take.
  const netns = readlinkSync('/proc/self/ns/net').replace(/\D/g, '');
  const left = join(tmpdir(), `kalvora-e2e-port-${portFor(1)}-net${netns}.lock`);
  await mkdir(left, { recursive: true });
  try {
    const again = await lockPort(portFor(1), { timeoutMs: 3000 });
    await again();
  } finally {
    await rm(left, { recursive: true, force: true });
  }
});

test('of many waiters for a dead holder\'s lock, one holds it at a time', async () => {
  const port = portFor(2);
  const dead = holder(port, -1);
  await dead.said('held');
  const waiters = Array.from({ length: 6 }, () => holder(port, 150));
  // All of them waiting before the holder dies, so they race for it.
  await new Promise((r) => setTimeout(r, 500));
  dead.child.kill('SIGKILL');
  await dead.exited;
  const spans = await Promise.all(waiters.map(async (w) => [await w.said('held'), await w.said('released')]));
  await Promise.all(waiters.map((w) => w.exited));
  spans.sort((a, b) => a[0] - b[0]);
  for (let i = 1; i < spans.length; i++) {
    assert.ok(spans[i][0] >= spans[i - 1][1], `two held the lock at once: ${JSON.stringify(spans)}`);
  }
});

// Reserves `count` ports in a child, says "ports P…" and keeps them until
// killed.
function reserving(count) {
  const script = `
    const { reservePort } = await import(${JSON.stringify(PORTS)});
    const held = [];
    for (let i = 0; i < ${count}; i++) held.push((await reservePort()).port);
    console.log('ports', held.join(' '));
    setInterval(() => {}, 1000);`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const ports = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('ports ') && out.includes('\n'));
      if (line) resolve(line.split(' ').slice(1).map(Number));
    });
    child.once('exit', (code, signal) => reject(new Error(`the child ended (${code ?? signal}) before its ports`)));
  });
  const exited = new Promise((r) => child.once('exit', r));
  return { child, ports, exited };
}

test('ports held at the same time by one process and by others are all different, and each is free to listen on', async () => {
  const { reservePort } = await import(PORTS);
  const ours = [];
  for (let i = 0; i < 3; i++) ours.push(await reservePort());
  const others = [reserving(3), reserving(3)];
  try {
    const theirs = (await Promise.all(others.map((o) => o.ports))).flat();
    const all = [...ours.map((r) => r.port), ...theirs];
    assert.equal(new Set(all).size, all.length, `a port was handed out twice: ${all.join(' ')}`);
    // The lock holds the port for the process it is given to: that process
    // listens on it while the lock is held.
    for (const { port } of ours) {
      const server = createServer();
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
      });
      await new Promise((r) => server.close(r));
    }
  } finally {
    for (const o of others) o.child.kill('SIGKILL');
    await Promise.all(others.map((o) => o.exited));
    for (const r of ours) await r.release();
  }
});
