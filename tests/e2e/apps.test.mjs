// Dictated text typed into real applications, read back from the
// applications themselves: a terminal (xterm) whose keys go raw into a file,
// a web browser (firefox-esr) whose <textarea> value is read through the
// browser's remote protocol, and a Qt text widget under a menu bar. The
// dictation key is pressed through XTest like a keyboard's; between it and
// the application there is only the X server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openBrowser } from './lib/firefox.mjs';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { startPulse } from './lib/pulse.mjs';
import { TextWindow } from './lib/textwin.mjs';
import { findWindows, poll, setInputFocus } from './lib/x11.mjs';

const DICTATION_EVENTS = ['hotkey-press', 'hotkey-release', 'transcription-result'];
const TOKEN = 'e2e-apps-token';

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;
let pulse;
let browser;

before(async () => {
  service = await svc.ready();
});
before(async () => {
  pulse = await startPulse();
});
// One browser for the file: it takes seconds to start on a small machine.
before(async () => {
  const desktop = await desk.ready();
  browser = await openBrowser(desktop, desktop.profile);
});
after(async () => {
  await browser?.stop();
  await pulse?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (ctx, ...args) => ctx.desktop.run('xdotool', args);

async function launchSignedIn(ctx, vk = 165) {
  await service.reset();
  const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, ...pulse.env } });
  // A sign-in started as the page's button starts it, then the link back.
  await app.session.call('auth_login_url');
  // A sign-in started as the page's button starts it, then the link back.
  await app.session.call('auth_login_url');
  const again = await app.program.launchAgain([`kalvora://auth/callback?token=${TOKEN}`]);
  assert.equal(again.status, 0, again.stderr);
  await app.session.waitFor(`return document.querySelector('main.app .status-card') !== null;`);
  if (vk !== 165) assert.deepEqual(await app.session.call('set_hotkey', { vk }), { ok: true, value: null });
  app.events = await app.session.collectEvents(DICTATION_EVENTS);
  return app;
}

// One dictation whose text the service has been told: the key held for
// `holdMs`, then the events up to its result.
async function dictate(ctx, app, key, text, { holdMs = 200 } = {}) {
  await service.control('POST', 'text', { text });
  const before = (await app.events.read()).length;
  await xdotool(ctx, 'keydown', key);
  await app.events.waitFor(before + 1, 5000);
  await sleep(holdMs);
  await xdotool(ctx, 'keyup', key);
  const seen = (await app.events.waitFor(before + 3, 15000)).slice(before);
  assert.deepEqual(
    seen.map((e) => e.name),
    DICTATION_EVENTS,
  );
  assert.deepEqual(seen[2].arg, { success: true, text, error: null });
}

// Texts a user dictates: letters off the US layout (typed on lent keys), a
// line break, and a long one.
const TEXTS = [
  ['non-ASCII and a line break', 'Grüße aus 東京 — ok ✓\nzweite Zeile: ½ € ñ'],
  [
    '200 characters',
    'The quick brown fox jumps over the lazy dog; Sphinx of black quartz, judge my vow! 0123456789 (a+b)*c=d/e [x] {y} <z> "q" \'s\' ~`@#$%^&_|\\ '
      .repeat(2)
      .slice(0, 200),
  ],
];

// The default key, Right Alt, is plain Alt on a US layout, and the browser
// moves to its menu bar when Alt goes down and up with nothing in between:
// the text went into the menus.
e2eTest(
  desk,
  'a browser textarea gets the dictated texts exactly with the default Right Alt',
  async (ctx) => {
    assert.equal(await ctx.desktop.run('setxkbmap', ['-query']).then((q) => /layout:\s+us/.test(q)), true);
    const app = await launchSignedIn(ctx);
    for (const [label, text] of TEXTS) {
      await browser.focusEmpty();
      await dictate(ctx, app, 'Alt_R', text);
      assert.equal(await browser.waitForValue(text), text, label);
    }
  },
  { timeout: 120000 },
);

// Characters the layout lacks go through keys lent for the moment; a
// character went missing there one run in five.
e2eTest(
  desk,
  'the lent keys carry their characters into the browser 20 times in a row',
  async (ctx) => {
    const app = await launchSignedIn(ctx);
    const text = 'Grüße aus 東京 — ok ✓';
    const seen = [];
    for (let i = 0; i < 20; i += 1) {
      await browser.focusEmpty();
      await dictate(ctx, app, 'Alt_R', text, { holdMs: 50 });
      seen.push(await browser.waitForValue(text));
    }
    assert.deepEqual(seen, Array(20).fill(text));
  },
  { timeout: 180000 },
);

// A Qt main window with a menu bar: a lone Alt moves the keyboard there.
async function openQtWindow(desktop) {
  const child = spawn('/usr/bin/python3', [fileURLToPath(new URL('./lib/qtext.py', import.meta.url))], {
    env: desktop.envFor(desktop.profile, { QT_QPA_PLATFORM: 'xcb' }),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  desktop.track(child);
  const win = new TextWindow(child);
  await win.ready;
  return win;
}

e2eTest(desk, 'a Qt text widget under a menu bar gets the dictated texts exactly with Right Alt', async (ctx) => {
  const app = await launchSignedIn(ctx);
  const win = await openQtWindow(ctx.desktop);
  try {
    for (const [label, text] of TEXTS) {
      await setInputFocus(ctx.desktop, win.id);
      await xdotool(ctx, 'key', 'ctrl+a', 'BackSpace');
      assert.equal(await win.waitForText(''), '');
      await dictate(ctx, app, 'Alt_R', text);
      assert.equal(await win.waitForText(text), text, label);
    }
  } finally {
    win.close();
  }
});

// xterm with its keys written raw into a file: a dictation key that types
// would put its escape sequence there, once and again for every repeat.
e2eTest(desk, 'xterm gets nothing but the text while F8 is the dictation key', async (ctx) => {
  const app = await launchSignedIn(ctx, 119);
  const out = join(ctx.desktop.root, `xterm-${Date.now()}.out`);
  await writeFile(out, '');
  const child = spawn(
    'xterm',
    ['-u8', '-title', 'kalvora-e2e-xterm', '-e', 'sh', '-c', `stty raw -echo; exec cat > '${out}'`],
    { env: ctx.desktop.envFor(ctx.profile, { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }), stdio: 'ignore' },
  );
  ctx.desktop.track(child);
  try {
    const [win] = await poll(
      () => findWindows(ctx.desktop, 'kalvora-e2e-xterm'),
      (w) => w.length === 1 && w[0].mapped,
    );
    assert.ok(win, 'the terminal is shown');
    await setInputFocus(ctx.desktop, win.id);
    // A key that reaches the terminal arrives: the file is its witness.
    await xdotool(ctx, 'type', 'x');
    assert.equal(await poll(() => readFile(out, 'utf8'), (t) => t === 'x'), 'x');
    const text = 'ls — Grüße\n';
    // Held long enough for the server to repeat the key.
    await dictate(ctx, app, 'F8', text, { holdMs: 1500 });
    const want = `x${text.replace('\n', '\r')}`;
    assert.equal(await poll(() => readFile(out, 'utf8'), (t) => t === want), want);
    await sleep(300);
    assert.equal(await readFile(out, 'utf8'), want, 'nothing more came');
  } finally {
    child.kill();
  }
});
