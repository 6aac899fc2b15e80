// Dictated text typed by the program's virtual keyboard into real
// applications on sway, read back from the applications themselves: Chromium
// native on Wayland (what every Electron application types through), and X11
// applications under sway's Xwayland (the tests' own text window and xterm).
// The key is the README's sway binding, Right Alt held to talk, pressed by a
// virtual keyboard of the test's own: the seat's keyboard, and with it the
// keymap the focused application holds, changes before every text.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chown, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { clipboardNow, digests, ownClipboard } from './lib/clipboard.mjs';
import { DICTATION_EVENTS, signInByLink } from './lib/dictation.mjs';
import { PAGE_READY, e2eTest, useService } from './lib/harness.mjs';
import { openChromium } from './lib/chromium.mjs';
import { startProgram } from './lib/program.mjs';
import { startPulse } from './lib/pulse.mjs';
import { SPARE_UID, useSwayDesktop } from './lib/sway.mjs';
import { TextWindow, openTextWindow } from './lib/textwin.mjs';
import { startDriver } from './lib/webdriver.mjs';
import { cHelper, poll } from './lib/x11.mjs';

const TOKEN = 'e2e-sway-apps-token';

// Texts a user dictates: letters off the US layout and a line break; a line
// of ASCII punctuation with many distinct characters, each of which a
// browser that reads the physical key would take for that key's US meaning;
// and 200 characters of many scripts, more distinct characters than one
// keymap holds.
const POOL = Array.from(
  'The quick brown fox 0123456789 .,;:!?-_()[]{}@#%&*+=/\\\'"<>|~^`$ äöüßéèçñåøæ ΑβγΔΩ жшЩЯ 東京大阪日本語 한국어 €£¥©°±×÷ →∞≈≠≤≥✓★ 🎉😀👍',
);
const TEXTS = [
  ['non-ASCII and a line break', 'Grüße aus 東京 — ok ✓\nzweite Zeile: ½ € ñ'],
  ['ASCII punctuation', 'a-b_c (1/2) "q" \'x\' <y> {z} [w] 100% $5 #3 ~ ^ | \\ @ & * + = ? ! ; :'],
  ['200 characters', Array.from({ length: 200 }, (_, i) => POOL[(i * 7) % POOL.length]).join('')],
];
// 300 distinct characters: three keymaps' worth.
const MANY_DISTINCT = Array.from({ length: 300 }, (_, i) => String.fromCodePoint(0x4e00 + i)).join('');

// Chromium's key events carry one UTF-16 unit: a character beyond the Basic
// Multilingual Plane (an emoji) cannot come in through a key, and the program
// pastes a text that has one (tested on its own below).
const inBmp = (text) => Array.from(text).filter((c) => c.codePointAt(0) <= 0xffff).join('');

const desk = useSwayDesktop({
  xwayland: true,
  bindings: ['bindsym Alt_R exec DICTATE --dictate start', 'bindsym --release Alt_R exec DICTATE --dictate stop'],
});
const svc = useService();
let service;
let pulse;
let app;

before(async () => {
  service = await svc.ready();
  const desktop = await desk.ready();
  pulse = await startPulse();
  await desktop.allowRootOnX();
  const program = await startProgram(desktop, {
    // A session's programs get sway's X server's display, as sway's own do.
    env: { SSL_CERT_FILE: service.caFile, DISPLAY: desktop.xdisplay, ...pulse.env },
    name: 'sway-apps-program',
  });
  const driver = await startDriver(desktop, program);
  const session = await driver.newSession(program);
  app = { program, driver, session };
  await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
  await signInByLink(app, TOKEN);
});
after(async () => {
  await app?.session.close().catch(() => {});
  await app?.driver.stop();
  await app?.program.stop();
  await pulse?.stop();
});

async function windowOf(desktop, pid) {
  const win = await poll(
    async () => (await desktop.windows()).find((w) => w.pid === pid),
    (w) => w !== undefined,
    { timeoutMs: 30000 },
  );
  assert.ok(win, 'the window is shown');
  return win;
}

async function focus(desktop, pid) {
  await desktop.swaymsg(`[pid=${pid}]`, 'focus');
  assert.equal(await desktop.waitForFocus(pid, { timeoutMs: 15000 }), pid, 'the window has the focus');
}

// One dictation whose text the service has been told, Right Alt held by
// the test's own virtual keyboard.
async function dictate(desktop, text) {
  await service.control('POST', 'text', { text });
  const before = (await app.events.read()).length;
  await desktop.runAsSpare('wtype', ['-P', 'Alt_R', '-s', '300', '-p', 'Alt_R']);
  const seen = (await app.events.waitFor(before + 3, 20000)).slice(before);
  assert.deepEqual(seen.map((e) => e.name), DICTATION_EVENTS);
  assert.deepEqual(seen[2].arg, { success: true, text, error: null });
}

async function typeIntoChromium(ctx, texts) {
  const browser = await openChromium(ctx.desktop, ctx.desktop.env);
  try {
    assert.equal((await windowOf(ctx.desktop, browser.child.pid)).shell, 'xdg_shell', 'a native Wayland window');
    await focus(ctx.desktop, browser.child.pid);
    for (const [label, text, typed = text] of texts) {
      await browser.focusEmpty();
      await dictate(ctx.desktop, text);
      assert.equal(await browser.waitForValue(typed), typed, label);
    }
  } finally {
    await browser.stop();
  }
}

e2eTest(
  desk,
  'Chromium on Wayland gets every dictated text exactly',
  (ctx) => typeIntoChromium(ctx, TEXTS.map(([label, text]) => [label, inBmp(text)])),
  { timeout: 180000 },
);

// A text with emoji goes to Chromium by the clipboard, and what the user had
// there comes back whole; where the clipboard cannot be had whole in time,
// the text is typed without the emoji and the log names them. Other
// applications get emoji on keys and keep their clipboard untouched.
const EMOJI = 'ok 🎉😀👍\nzweite Zeile ✓ 👩‍💻';
const USERS_OWN = { 'text/plain;charset=utf-8': Buffer.from("the user's own note"), 'image/png': randomBytes(200_000) };

async function withClipboard(desktop, contents, delayMs, fn) {
  const dir = await mkdtemp(join(tmpdir(), 'kalvora-e2e-sway-clipboard-'));
  const owner = await ownClipboard(desktop, dir, contents, delayMs);
  try {
    return await fn(owner);
  } finally {
    owner.kill();
    await rm(dir, { recursive: true, force: true });
  }
}

e2eTest(
  desk,
  'Chromium on Wayland gets emoji by the clipboard, which then holds what it held before',
  (ctx) =>
    withClipboard(ctx.desktop, USERS_OWN, 0, async () => {
      await typeIntoChromium(ctx, [
        ['emoji and a line break', EMOJI],
        ['a text without emoji after it, on keys', 'Grüße aus 東京'],
      ]);
      assert.deepEqual(digests(await clipboardNow(ctx.desktop)), digests(USERS_OWN), 'every type, byte for byte');
    }),
  { timeout: 180000 },
);

e2eTest(
  desk,
  'Chromium on Wayland: a clipboard that cannot be had in time is left alone, and the text comes without its emoji',
  (ctx) =>
    withClipboard(ctx.desktop, USERS_OWN, 3000, async (owner) => {
      const logBefore = (await app.program.stderr()).length;
      await typeIntoChromium(ctx, [['emoji', EMOJI, 'ok \nzweite Zeile ✓ \u200d']]);
      assert.match(
        (await app.program.stderr()).slice(logBefore),
        /inject failed: Chromium takes no character beyond U\+FFFF from a key, and the clipboard could not carry them, as .* within 2 s: typed without "🎉" \(U\+1F389\), "😀" \(U\+1F600\), "👍" \(U\+1F44D\), "👩" \(U\+1F469\), "💻" \(U\+1F4BB\)\n/,
      );
      assert.equal(owner.exitCode, null, 'the owner still holds the clipboard');
    }),
  { timeout: 120000 },
);

e2eTest(desk, 'a GTK window native on Wayland gets emoji on keys, and the clipboard is not touched', (ctx) =>
  withClipboard(ctx.desktop, USERS_OWN, 0, async (owner) => {
    const win = await openTextWindow(ctx.desktop);
    try {
      assert.equal(win.id, 'wayland', 'a native Wayland window');
      assert.equal((await windowOf(ctx.desktop, win.child.pid)).shell, 'xdg_shell');
      await focus(ctx.desktop, win.child.pid);
      await dictate(ctx.desktop, EMOJI);
      assert.equal(await win.waitForText(EMOJI, 15000), EMOJI);
      assert.equal(owner.exitCode, null, 'the owner still holds the clipboard');
    } finally {
      win.close();
    }
  }),
);

async function typeIntoX11Window(ctx, texts) {
  const child = ctx.desktop.spawnX11(await cHelper('textwin', ['gtk+-3.0']), []);
  const win = new TextWindow(child);
  try {
    await win.ready;
    assert.notEqual(win.id, 'wayland', 'an X11 window');
    assert.equal((await windowOf(ctx.desktop, child.pid)).shell, 'xwayland');
    await focus(ctx.desktop, child.pid);
    let want = '';
    for (const [label, text] of texts) {
      await dictate(ctx.desktop, text);
      want += text;
      assert.equal(await win.waitForText(want, 15000), want, label);
    }
  } finally {
    win.close();
  }
}

e2eTest(desk, 'an X11 text window under Xwayland gets every dictated text exactly', (ctx) =>
  typeIntoX11Window(ctx, TEXTS),
);

// An X11 application fetches the keymap when it gets to the keys: the
// program's next keymap must wait until the window has read the keys before.
e2eTest(
  desk,
  'an X11 text window under Xwayland gets a text of more distinct characters than one keymap holds',
  (ctx) => typeIntoX11Window(ctx, [['300 distinct', MANY_DISTINCT]]),
);

// xterm reads its keys through Xlib's core keyboard mapping, not XKB.
async function typeIntoXterm(ctx, texts) {
  const out = join(ctx.desktop.spare, `xterm-${Date.now()}.out`);
  await writeFile(out, '');
  await chown(out, SPARE_UID, SPARE_UID);
  const child = ctx.desktop.spawnX11(
    'xterm',
    ['-u8', '-title', 'kalvora-e2e-xterm', '-e', 'sh', '-c', `stty -echo; exec cat > '${out}'`],
    { env: { LC_ALL: 'C.UTF-8' }, stdio: 'ignore' },
  );
  try {
    assert.equal((await windowOf(ctx.desktop, child.pid)).shell, 'xwayland');
    await focus(ctx.desktop, child.pid);
    let want = '';
    for (const [label, text] of texts) {
      await dictate(ctx.desktop, `${text}\n`);
      want += `${text}\n`;
      const typed = await poll(
        () => readFile(out, 'utf8'),
        (t) => t === want,
        { timeoutMs: 15000 },
      );
      assert.equal(typed, want, label);
    }
  } finally {
    child.kill();
  }
}

e2eTest(desk, 'xterm under Xwayland gets the dictated lines exactly', (ctx) => typeIntoXterm(ctx, TEXTS));

// xterm speaks no _NET_WM_PING (WM_PROTOCOLS holds only WM_DELETE_WINDOW),
// so nothing tells the program when it has read a part's keys: it is given
// a pause before each next keymap.
e2eTest(
  desk,
  'xterm under Xwayland gets a text of more distinct characters than one keymap holds',
  (ctx) => typeIntoXterm(ctx, [['300 distinct', MANY_DISTINCT]]),
);
