// The accessibility side of a desktop: the AT-SPI bus (at-spi2-core's
// launcher on the desktop's session bus), a notification server, a real
// AT-SPI client (gi's Atspi, lib/atspi_client.py) and Orca 43 speaking into
// its debug file. Programs under test must be started with NO_AT_BRIDGE
// unset (`A11Y_ENV`), or GTK and WebKit never join the bus.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { firstLine, stopProcess } from './desktop.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export const A11Y_ENV = { NO_AT_BRIDGE: null };

const BUS_LAUNCHER = ['/usr/libexec/at-spi-bus-launcher', '/usr/lib/at-spi2-core/at-spi-bus-launcher'].find(existsSync);
const NOTIFICATION_DAEMON = ['/usr/lib/notification-daemon/notification-daemon', '/usr/libexec/notification-daemon'].find(existsSync);
// Debian's own interpreter, where gi lives (a pyenv python3 on PATH has no gi).
const PYTHON = '/usr/bin/python3';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Until `check()` is true (or throws its last error) within `timeoutMs`.
export async function until(check, what, timeoutMs = 15000, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(intervalMs);
  }
}

function spawnService(desktop, file, args, name, env = {}) {
  const log = join(desktop.root, `${name}.log`);
  const child = spawn(file, args, { env: desktop.envFor(desktop.profile, { ...A11Y_ENV, ...env }), stdio: ['ignore', 'pipe', 'pipe'] });
  const chunks = [];
  child.stdout.on('data', (d) => chunks.push(d));
  child.stderr.on('data', (d) => chunks.push(d));
  child.once('exit', () => writeFile(log, Buffer.concat(chunks)).catch(() => {}));
  desktop.services.push(child);
  return child;
}

// Whether a name has an owner on the desktop's session bus.
async function hasOwner(desktop, name) {
  const out = await desktop.run('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', name,
  ]);
  return out.includes('true');
}

// The AT-SPI bus and a notification server on the desktop, each up when this resolves.
export async function startAccessibility(desktop) {
  if (!BUS_LAUNCHER) throw new Error('at-spi-bus-launcher is not installed (scripts/deps/accessibility.txt)');
  if (!NOTIFICATION_DAEMON) throw new Error('notification-daemon is not installed (scripts/deps/accessibility.txt)');
  spawnService(desktop, BUS_LAUNCHER, ['--launch-immediately'], 'at-spi-bus-launcher');
  await until(() => hasOwner(desktop, 'org.a11y.Bus'), 'org.a11y.Bus on the session bus');
  spawnService(desktop, NOTIFICATION_DAEMON, [], 'notification-daemon');
  await until(() => hasOwner(desktop, 'org.freedesktop.Notifications'), 'the notification server');
}

// A running lib/atspi_client.py: `tree(app)`, `focus()`, `notifications()`.
export async function startAtspiClient(desktop) {
  const child = spawn(PYTHON, [join(here, 'atspi_client.py')], {
    env: desktop.envFor(desktop.profile, A11Y_ENV),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const errors = [];
  child.stderr.on('data', (d) => errors.push(d));
  desktop.track(child);
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the AT-SPI client did not answer: ${Buffer.concat(errors)}`)), 30000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      });
    });
  const ready = next();
  await ready;
  const ask = async (command) => {
    const answer = next();
    child.stdin.write(`${JSON.stringify(command)}\n`);
    const value = await answer;
    if (value.error) throw new Error(`AT-SPI client: ${value.error}`);
    return value;
  };
  return {
    tree: async (app) => (await ask({ cmd: 'tree', app })).tree,
    focus: async () => (await ask({ cmd: 'focus' })).focus,
    notifications: async () => (await ask({ cmd: 'notifications' })).notifications,
    stop: () => stopProcess(child),
  };
}

// Orca 43 on the desktop, speaking into its debug file only (no speech
// daemon, no audio): `spoken()` is what it said so far, one entry per
// "SPEECH OUTPUT" line, key echo left out.
export async function startOrca(desktop) {
  const dir = join(desktop.root, 'orca');
  await mkdir(dir, { recursive: true });
  const debugFile = join(dir, 'debug.out');
  const child = spawn(PYTHON, [join(here, 'orca_launcher.py'), `--debug-file=${debugFile}`, '--debug'], {
    env: desktop.envFor(desktop.profile, { ...A11Y_ENV, SPEECHD_CMD: '/bin/false' }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  child.stdout.on('data', (d) => output.push(d));
  child.stderr.on('data', (d) => output.push(d));
  desktop.track(child);
  const read = async () => (existsSync(debugFile) ? readFile(debugFile, 'utf8') : '');
  const spoken = async () =>
    // A line reads: <time> - SPEECH OUTPUT: 'text' followed by the voice, as
    // {...} or [{...}]; key echo has lines of its own kind.
    [...(await read()).matchAll(/ - SPEECH OUTPUT: '(.*?)'\s*(?:\[?\{.*)?$/gm)].map((m) => m[1].trim());
  // Ready once Orca has loaded its settings and listens to the bus.
  await until(async () => /Orca is now running|Registered for |About to launch Orca/.test(await read()), 'Orca to start', 30000).catch((err) => {
    err.message += `\n${Buffer.concat(output)}`;
    throw err;
  });
  return { spoken, debugFile, stop: () => stopProcess(child), output: () => Buffer.concat(output).toString() };
}
