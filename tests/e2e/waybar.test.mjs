// The tray on a real Wayland panel: waybar's tray module (its own
// StatusNotifierWatcher and host) on sway headless, read back from the
// screen with grim, so what counts is what the panel really draws from the
// program's item, not what a host of the tests' own reads from the bus.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { keptArtifact, e2eTest } from './lib/harness.mjs';
import { decodePng, decodePpm, encodePng } from './lib/png.mjs';
import { startProgram } from './lib/program.mjs';
import { startPulse } from './lib/pulse.mjs';
import { useSwayDesktop } from './lib/sway.mjs';

const execFileP = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const BAR_HEIGHT = 32;
const ICON_SIZE = 24;
// A bar colour that none of the three images holds.
const BAR = [0x30, 0x70, 0xb0];

const desk = useSwayDesktop();
let pulse;
let program;
let waybar;
let waybarLog = '';

// The opaque colour that most of an image's pixels have, from the same
// pictures the program's pixels are made of.
async function mainColour(file) {
  const im = decodePng(await readFile(new URL(`../../ui/public/${file}`, import.meta.url)));
  const counts = new Map();
  for (let y = 0; y < im.height; y++) {
    for (let x = 0; x < im.width; x++) {
      const [r, g, b, a] = im.pixel(x, y);
      if (a < 250) continue;
      const key = (r << 16) | (g << 8) | b;
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const [best] = [...counts].sort((p, q) => q[1] - p[1])[0];
  return [best >> 16, (best >> 8) & 0xff, best & 0xff];
}

async function screenshot(desktop) {
  const file = join(desktop.root, 'screen.ppm');
  await execFileP('grim', ['-t', 'ppm', file], { env: desktop.envFor(), timeout: 10000 });
  return decodePpm(await readFile(file));
}

// How many pixels of the bar are within a small distance of `colour`.
function barPixelsNear(shot, colour, tolerance = 40) {
  let n = 0;
  for (let y = 0; y < BAR_HEIGHT; y++) {
    for (let x = 0; x < shot.width; x++) {
      const p = shot.pixel(x, y);
      if (Math.max(...colour.map((c, i) => Math.abs(c - p[i]))) <= tolerance) n++;
    }
  }
  return n;
}

// Waits until the bar shows `state`'s picture and no other state's.
async function waitForBar(desktop, colours, state, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  let counts;
  let shot;
  for (;;) {
    shot = await screenshot(desktop);
    counts = Object.fromEntries(Object.entries(colours).map(([s, c]) => [s, barPixelsNear(shot, c)]));
    // An icon of 24 × 24 whose main colour covers at least a third of a
    // 32 × 32 picture; the bar's own colour is far from all three.
    const shown = counts[state] >= 100 && Object.entries(counts).every(([s, n]) => s === state || n < 20);
    if (shown) return counts;
    if (Date.now() > end) {
      const path = await keptArtifact(`waybar-${state}.png`);
      await writeFile(path, encodePng(shot));
      assert.fail(`the bar does not show the ${state} picture: ${JSON.stringify(counts)}; screen kept in ${path}`);
    }
    await sleep(150);
  }
}

async function busCall(desktop, dest, path, method, ...args) {
  const { stdout } = await execFileP(
    'gdbus',
    ['call', '--session', '--dest', dest, '--object-path', path, '--method', method, ...args],
    { env: desktop.envFor(), timeout: 10000 },
  );
  return stdout.trim();
}

before(async () => {
  const desktop = await desk.ready();
  pulse = await startPulse();
  // The panel comes first, as a session starts it.
  const config = join(desktop.root, 'waybar.json');
  const style = join(desktop.root, 'waybar.css');
  await writeFile(
    config,
    JSON.stringify({
      layer: 'top',
      position: 'top',
      height: BAR_HEIGHT,
      'modules-right': ['tray'],
      tray: { 'icon-size': ICON_SIZE, spacing: 4 },
    }),
  );
  await writeFile(
    style,
    `* { border: none; border-radius: 0; min-height: 0; } window#waybar { background: rgb(${BAR.join(',')}); }`,
  );
  waybar = desktop.track(
    spawn('waybar', ['-c', config, '-s', style], { env: desktop.envFor(), stdio: ['ignore', 'pipe', 'pipe'] }),
  );
  waybar.stdout.on('data', (d) => (waybarLog += d));
  waybar.stderr.on('data', (d) => (waybarLog += d));
  const end = Date.now() + 10000;
  const listNames = () =>
    busCall(desktop, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames');
  while (!/'org\.kde\.StatusNotifierWatcher'/.test(await listNames())) {
    if (waybar.exitCode !== null || Date.now() > end) throw new Error(`waybar did not come up: ${waybarLog}`);
    await sleep(100);
  }
  program = await startProgram(desktop, { env: pulse.env, name: 'waybar-program' });
});
after(async () => {
  await program?.stop();
  await pulse?.stop();
});

e2eTest(desk, "waybar's tray shows the program's item and follows it from idle to recording and back", async (ctx) => {
  const colours = {
    idle: await mainColour('tray-default.png'),
    recording: await mainColour('tray-recording.png'),
    transcribing: await mainColour('tray-transcribing.png'),
  };
  // The three must be told apart on the bar, and from the bar.
  for (const [s, c] of Object.entries(colours)) {
    assert.ok(Math.max(...c.map((v, i) => Math.abs(v - BAR[i]))) > 80, `${s} is far from the bar`);
  }

  await waitForBar(ctx.desktop, colours, 'idle');
  // The item the panel draws is the program's: waybar's watcher holds it.
  const items = await busCall(
    ctx.desktop,
    'org.kde.StatusNotifierWatcher',
    '/StatusNotifierWatcher',
    'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierWatcher',
    'RegisteredStatusNotifierItems',
  );
  const names = [...items.matchAll(/'([^'/]+)[^']*'/g)].map((m) => m[1]);
  assert.equal(names.length, 1, items);
  const pid = await busCall(
    ctx.desktop,
    'org.freedesktop.DBus',
    '/org/freedesktop/DBus',
    'org.freedesktop.DBus.GetConnectionUnixProcessID',
    names[0],
  );
  assert.match(pid, new RegExp(`^\\(uint32 ${program.pid},\\)$`), `the item belongs to the program (${pid})`);

  const start = await program.launchAgain(['--dictate', 'start']);
  assert.equal(start.status, 0, start.stderr);
  await waitForBar(ctx.desktop, colours, 'recording');
  // Not signed in: the recording ends in an error, and the icon goes back.
  const stop = await program.launchAgain(['--dictate', 'stop']);
  assert.equal(stop.status, 0, stop.stderr);
  await waitForBar(ctx.desktop, colours, 'idle');
  assert.equal(waybar.exitCode, null, `waybar is still running: ${waybarLog}`);
  assert.doesNotMatch(await program.stderr(), /^\[tray\] .*fail/m);
});
