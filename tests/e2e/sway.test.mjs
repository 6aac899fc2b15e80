// Dictation on a wlroots compositor, end to end: sway headless with no X
// server at all, the program native on Wayland, the key reaching it through
// sway's own key bindings and "kalvora --dictate", the microphone a private
// PulseAudio server, the local service, and the text typed by the program's
// virtual keyboard into native Wayland windows of the test's own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { DICTATION_EVENTS, signInByLink } from './lib/dictation.mjs';
import { PAGE_READY, e2eTest, useService } from './lib/harness.mjs';
import { startProgram } from './lib/program.mjs';
import { startPulse } from './lib/pulse.mjs';
import { useSwayDesktop } from './lib/sway.mjs';
import { openTextWindow } from './lib/textwin.mjs';
import { startTrayHost } from './lib/tray.mjs';
import { startDriver } from './lib/webdriver.mjs';
import { poll } from './lib/x11.mjs';

const TOKEN = 'e2e-sway-token';
const GREETING = 'Grüße aus 東京 — ok ✓';
// 200 characters of many scripts, signs and planes, some of them repeated.
const POOL = Array.from(
  'The quick brown fox 0123456789 .,;:!?-_()[]{}@#%&*+=/\\\'"<>|~^`$ äöüßéèçñåøæ ΑβγΔΩ жшЩЯ 東京大阪日本語 한국어 €£¥©°±×÷ →∞≈≠≤≥✓★ 🎉😀👍',
);
const MIXED = Array.from({ length: 200 }, (_, i) => POOL[(i * 7) % POOL.length]).join('');
const TEXT = `${GREETING}\n${MIXED}`;

const desk = useSwayDesktop({
  bindings: [
    // Keys repeat soon and fast, so that a hold of a second repeats often.
    'input type:keyboard { repeat_delay 250\nrepeat_rate 30 }',
    'bindsym F9 exec DICTATE --dictate start',
    'bindsym --release F9 exec DICTATE --dictate stop',
  ],
});
const svc = useService();
let service;
let pulse;
let app; // the one program of this file, shared by its tests

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let host;
let early; // a --dictate before any program ran
let seatBefore;
let windowsAfterEarly;

// One program for the file, started as a user's session would start it,
// signed in through its deep link. Everything it needs is awaited here.
before(async () => {
  service = await svc.ready();
  const desktop = await desk.ready();
  pulse = await startPulse();
  seatBefore = await desktop.keyboards();
  early = await dictateCommand(desktop, 'start').catch((e) => e);
  windowsAfterEarly = await desktop.windows();
  const program = await startProgram(desktop, { env: { SSL_CERT_FILE: service.caFile, ...pulse.env }, name: 'sway-program' });
  const driver = await startDriver(desktop, program);
  const session = await driver.newSession(program);
  app = { program, driver, session };
  await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
  await signInByLink(app, TOKEN);
  // A tray host that comes after the program, as a panel started late does.
  host = await startTrayHost(desktop);
});
after(async () => {
  await app?.session.close().catch(() => {});
  await app?.driver.stop();
  await app?.program.stop();
  await pulse?.stop();
});

// The tests' own text window, native on Wayland, focused.
async function openWaylandTextWindow(desktop) {
  const win = await openTextWindow(desktop);
  assert.equal(win.id, 'wayland', 'the text window is a native Wayland one');
  await waitForFocus(desktop, win.child.pid);
  return win;
}

async function waitForFocus(desktop, pid) {
  assert.equal(await desktop.waitForFocus(pid, { timeoutMs: 10000 }), pid, 'the window has the focus');
}

// A second launch as sway's user, as a key binding would run it.
async function dictateCommand(desktop, verb) {
  return desktop.runAsSpare(desktop.spareProgram, ['--dictate', verb]);
}

async function waitForEvents(count, timeoutMs = 20000) {
  return app.events.waitFor(count, timeoutMs);
}

e2eTest(
  desk,
  'native on Wayland: the tray becomes an item when a host comes, only its own keyboard is on the seat, the log says which backends run',
  async (ctx) => {
    assert.deepEqual(seatBefore, [], 'no keyboard on the seat before the program');
    // A key binding pressed while the program was not running started nothing.
    assert.equal(early.code, 1, String(early));
    assert.equal(early.stderr, 'kalvora: Kalvora is not running; --dictate reaches a running Kalvora\n');
    assert.deepEqual(windowsAfterEarly, [], 'no window came up');

    const windows = await ctx.desktop.windows();
    const ours = windows.filter((w) => w.pid === app.program.pid);
    assert.equal(ours.length, 1, JSON.stringify(windows.map((w) => [w.pid, w.app_id, w.shell])));
    assert.equal(ours[0].shell, 'xdg_shell', 'a native Wayland window, not Xwayland');
    assert.equal((await ctx.desktop.keyboards()).length, 1, 'the typer keyboard is on the seat from the start');
    await host.waitForItem();

    const stderr = await app.program.stderr();
    assert.doesNotMatch(stderr, /CRITICAL|WARNING/, 'nothing of X11 is tried on Wayland, the tray included');
    assert.match(stderr, /^\[tray\] no tray host found/m);
    const lines = stderr.split('\n');
    const typing = lines.filter((l) => l.startsWith('[typing]'));
    assert.equal(typing.length, 1, typing.join('\n'));
    assert.match(typing[0], /^\[typing\] using the virtual keyboard protocol; not the X server's XTest: a Wayland session/);
    const hotkey = lines.filter((l) => l.startsWith('[hotkey]'));
    assert.equal(hotkey.length, 1, hotkey.join('\n'));
    assert.match(hotkey[0], /XInput 2 raw key events: a Wayland session.*bind "kalvora --dictate start" to the key's press/);
    assert.doesNotMatch(hotkey[0], /Windows/);
  },
);

e2eTest(desk, 'on a seat with no other keyboard, start and stop type the text exactly', async (ctx) => {
  assert.equal((await ctx.desktop.keyboards()).length, 1, 'only the program keyboard');
  const win = await openWaylandTextWindow(ctx.desktop);
  await service.control('POST', 'text', { text: TEXT });
  const before = (await app.events.read()).length;

  await dictateCommand(ctx.desktop, 'start');
  await waitForEvents(before + 1);
  await dictateCommand(ctx.desktop, 'start'); // a repeat of the bound key
  await sleep(300);
  await dictateCommand(ctx.desktop, 'stop');
  await dictateCommand(ctx.desktop, 'stop'); // stop while idle
  const mistyped = await dictateCommand(ctx.desktop, 'begin').catch((e) => e);
  assert.equal(mistyped.code, 1, String(mistyped));
  assert.equal(mistyped.stderr, 'kalvora: --dictate takes start, stop or toggle\n');
  const seen = (await waitForEvents(before + 3)).slice(before);
  assert.deepEqual(seen.map((e) => e.name), DICTATION_EVENTS);
  assert.deepEqual(seen[2].arg, { success: true, text: TEXT, error: null });

  const typed = await win.waitForText(TEXT, 15000);
  assert.equal(typed, TEXT);
  await sleep(500);
  assert.deepEqual((await app.events.read()).slice(before).map((e) => e.name), DICTATION_EVENTS, 'nothing more');
  win.child.kill();
});

e2eTest(desk, "sway's bindsym and bindsym --release: a key held with repeat is one press and one release", async (ctx) => {
  const win = await openWaylandTextWindow(ctx.desktop);
  await service.control('POST', 'text', { text: TEXT });
  const before = (await app.events.read()).length;
  const commandsBefore = (await ctx.desktop.dictateCommands()).length;

  // A virtual keyboard of the test's own holds F9 for 1.5 s.
  await ctx.desktop.runAsSpare('wtype', ['-P', 'F9', '-s', '1500', '-p', 'F9']);
  const seen = (await waitForEvents(before + 3)).slice(before);
  assert.deepEqual(seen.map((e) => e.name), DICTATION_EVENTS);
  assert.deepEqual(seen[2].arg, { success: true, text: TEXT, error: null });
  const typed = await win.waitForText(TEXT, 15000);
  assert.equal(typed, TEXT);

  const commands = (await ctx.desktop.dictateCommands()).slice(commandsBefore);
  const starts = commands.filter((c) => c === '--dictate start').length;
  assert.ok(starts > 3, `sway repeated the press binding (${starts} starts)`);
  assert.deepEqual(commands.filter((c) => c !== '--dictate start'), ['--dictate stop']);
  await sleep(500);
  assert.equal((await app.events.read()).length, before + 3, 'nothing more');
  win.child.kill();
});

e2eTest(desk, 'toggle types into a real terminal (foot); a toggle repeated while held changes nothing', async (ctx) => {
  const dir = await mkdtemp(join(tmpdir(), 'kalvora-e2e-foot-'));
  try {
    const out = join(dir, 'typed.txt');
    const foot = spawn('foot', ['--app-id', 'kalvora-e2e-foot', 'sh', '-c', `stty -echo; cat > '${out}'`], {
      env: ctx.desktop.env,
      stdio: 'ignore',
    });
    ctx.desktop.track(foot);
    await waitForFocus(ctx.desktop, foot.pid);
    const line = `${GREETING} ${MIXED.slice(0, 60)}`;
    await service.control('POST', 'text', { text: `${line}\n` });
    const before = (await app.events.read()).length;

    await dictateCommand(ctx.desktop, 'toggle');
    await waitForEvents(before + 1);
    await dictateCommand(ctx.desktop, 'toggle'); // the key's repeat, at once
    await sleep(1000);
    await dictateCommand(ctx.desktop, 'toggle');
    const seen = (await waitForEvents(before + 3)).slice(before);
    assert.deepEqual(seen.map((e) => e.name), DICTATION_EVENTS);
    const typed = await poll(
      () => readFile(out, 'utf8').catch(() => ''),
      (t) => t === `${line}\n`,
      { timeoutMs: 15000 },
    );
    assert.equal(typed, `${line}\n`);
    foot.kill();
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
