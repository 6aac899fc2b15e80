// The dictation key on X11, end to end: keys pressed through XTest reach the
// program's XInput 2 hook whatever window has the focus, a phrase spoken into
// a private PulseAudio microphone is uploaded to the local Kalvora service,
// and the service's text is typed into a focused window of the test's own.
// Nothing stands between the key and the text but the X server.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { DICTATION_EVENTS, signInByLink } from './lib/dictation.mjs';
import { startFakeNoXInputServer } from './lib/fake-no-xinput-server.mjs';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { speechPhrase, startPulse } from './lib/pulse.mjs';
import { openTextWindow } from './lib/textwin.mjs';
import { lockedModifiers, setInputFocus } from './lib/x11.mjs';

const PHRASE = 'the quick brown fox jumps over the lazy dog';
const TOKEN = 'e2e-hotkey-token';
const CAPS_LOCK = 2; // LockMask

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;
let pulse;
let phrase;
let work;

before(async () => {
  service = await svc.ready();
});
before(async () => {
  work = await mkdtemp(join(tmpdir(), 'kalvora-e2e-hotkey-'));
  pulse = await startPulse();
  phrase = await speechPhrase(PHRASE, work);
});
after(async () => {
  await pulse?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (ctx, ...args) => ctx.desktop.run('xdotool', args);

// The program with its microphone on the private server, signed in through
// its deep link, and a reader of the dictation events.
async function launchSignedIn(ctx) {
  await service.reset();
  const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, ...pulse.env } });
  return signInByLink(app, TOKEN);
}

const names = async (events) => (await events.read()).map((e) => e.name);

// One dictation: the key held for `holdMs`, then the events up to its result.
async function dictate(ctx, app, key, { holdMs = 300, during } = {}) {
  const before = (await app.events.read()).length;
  await xdotool(ctx, 'keydown', key);
  await app.events.waitFor(before + 1, 5000);
  if (during) await during();
  await sleep(holdMs);
  await xdotool(ctx, 'keyup', key);
  const seen = await app.events.waitFor(before + 3, 15000);
  return seen.slice(before);
}

// How many dictation events arrive in a while after `act`: for keys that
// must do nothing.
async function eventsAfter(app, act, settleMs = 1000) {
  const before = (await app.events.read()).length;
  await act();
  await sleep(settleMs);
  return (await app.events.read()).slice(before);
}

async function setHotkey(app, vk) {
  assert.deepEqual(await app.session.call('set_hotkey', { vk }), { ok: true, value: null });
}

// The uploads the service saw, as Int16Array samples of their WAV.
async function uploads() {
  const seen = await service.requests();
  return seen
    .filter((r) => r.path === '/api/ai/transcribe')
    .map((r) => {
      const audio = r.form.parts.find((p) => p.name === 'audio');
      assert.ok(audio.wav.valid, JSON.stringify(audio.wav));
      const bytes = Buffer.from(audio.base64, 'base64').subarray(44);
      return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    });
}

// How loud each 10 ms of a recording is.
function loudness(samples, frame = 160) {
  const out = [];
  for (let at = 0; at + frame <= samples.length; at += frame) {
    let sum = 0;
    for (let i = at; i < at + frame; i += 1) sum += samples[i] * samples[i];
    out.push(Math.sqrt(sum / frame));
  }
  return out;
}

// How well the loudness of `ref` follows that of `got` at the best offset:
// the correlation of the two (1 for the same words, near 0.3 for another
// sentence), and where in `got` it starts, in samples. The recorder picks
// every third sample of each 48 kHz block afresh, so the waveform drifts by
// a fraction of a sample per block; its loudness does not.
function bestMatch(got, ref) {
  const g = loudness(got);
  const r = loudness(ref);
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const mr = mean(r);
  let best = { score: -1, at: -1 };
  for (let lag = 0; lag + r.length <= g.length; lag += 1) {
    const window = g.slice(lag, lag + r.length);
    const mg = mean(window);
    let dot = 0;
    let eg = 0;
    let er = 0;
    for (let i = 0; i < r.length; i += 1) {
      dot += (window[i] - mg) * (r[i] - mr);
      eg += (window[i] - mg) ** 2;
      er += (r[i] - mr) ** 2;
    }
    const score = eg > 0 && er > 0 ? dot / Math.sqrt(eg * er) : 0;
    if (score > best.score) best = { score, at: lag * 160 };
  }
  return best;
}

const STATUS = `return document.querySelector('.status-card')?.className ?? null;`;

e2eTest(desk, 'holding Right Alt while a phrase is spoken uploads the phrase and shows the cycle', async (ctx) => {
  const app = await launchSignedIn(ctx);
  await service.control('POST', 'text', { text: 'the quick brown fox' });
  let shownWhileHeld = null;
  const seen = await dictate(ctx, app, 'Alt_R', {
    holdMs: 500,
    during: async () => {
      shownWhileHeld = await app.session.execute(STATUS);
      await pulse.speak(phrase.raw48k);
    },
  });
  assert.deepEqual(seen, [
    { name: 'hotkey-press', arg: null },
    { name: 'hotkey-release', arg: null },
    { name: 'transcription-result', arg: { success: true, text: 'the quick brown fox', error: null } },
  ]);
  assert.equal(shownWhileHeld, 'status-card status-recording');

  const [wav, ...more] = await uploads();
  assert.equal(more.length, 0, 'one upload per dictation');
  assert.ok(wav.length >= phrase.ref16k.length, `${wav.length} samples recorded, the phrase has ${phrase.ref16k.length}`);
  const match = bestMatch(wav, phrase.ref16k);
  assert.ok(match.score > 0.9, `the upload follows the phrase with ${match.score.toFixed(3)} (at sample ${match.at})`);
  // Around the phrase the microphone was silent, and so is the recording.
  const rest = [...wav.subarray(0, match.at), ...wav.subarray(match.at + phrase.ref16k.length)];
  assert.ok(Math.max(0, ...rest.map(Math.abs)) < 200, 'silence before and after the phrase');
});

// A modifier as the key passes through to the focused window, a key that
// types does not (it would type there). Caps Lock is on while the text is
// typed, and a letter key's own letter is in the text: neither may change
// the text or start another dictation, and Caps Lock is as it was before the
// press.
const TYPED = 'Grüße aus 東京 — ok ✓\n';
for (const [key, vk, capsOn] of [
  ['Alt_R', 165, false],
  ['Caps_Lock', 20, false],
  ['Caps_Lock', 20, true],
  ['k', 0x4b, false],
]) {
  const label = `key ${key}${capsOn ? ', Caps Lock on before' : ''}`;
  e2eTest(desk, `the service's text is typed exactly into the focused window (${label})`, async (ctx) => {
    const app = await launchSignedIn(ctx);
    // Before Caps Lock is the dictation key, when pressing it is no dictation.
    if (capsOn) await xdotool(ctx, 'key', 'Caps_Lock');
    await setHotkey(app, vk);
    await service.control('POST', 'text', { text: TYPED });
    const win = await openTextWindow(ctx.desktop, ctx.profile);
    await setInputFocus(ctx.desktop, win.id);
    try {
      assert.equal((await lockedModifiers(ctx.desktop)) & CAPS_LOCK, capsOn ? CAPS_LOCK : 0);
      const seen = await dictate(ctx, app, key);
      assert.deepEqual(seen.at(-1).arg, { success: true, text: TYPED, error: null });
      assert.equal(await win.waitForText(TYPED), TYPED);
      assert.deepEqual(await eventsAfter(app, () => sleep(0)), [], 'one dictation only');
      assert.doesNotMatch(await app.program.stderr(), /\[hotkey\] inject failed/);
      assert.equal((await lockedModifiers(ctx.desktop)) & CAPS_LOCK, capsOn ? CAPS_LOCK : 0, 'Caps Lock as before');
    } finally {
      if (capsOn) {
        await setHotkey(app, 165);
        await xdotool(ctx, 'key', 'Caps_Lock'); // the next test starts with it off
      }
      win.close();
    }
  });
}

e2eTest(desk, 'a key held with repeat is one press and one release; set_hotkey counts at once', async (ctx) => {
  const app = await launchSignedIn(ctx);
  await service.control('POST', 'text', { text: '' });
  await setHotkey(app, 119); // F8
  assert.deepEqual(await eventsAfter(app, () => xdotool(ctx, 'key', '--delay', '300', 'Alt_R')), [], 'the old key');

  // The key goes down again while held, through XTest, as remote-desktop
  // tools send a held key (the server's own auto-repeat makes no raw presses
  // that a hook would see); the program sees one press, the window none.
  const win = await openTextWindow(ctx.desktop, ctx.profile);
  await setInputFocus(ctx.desktop, win.id);
  const seen = await dictate(ctx, app, 'F8', {
    holdMs: 1000,
    during: () => xdotool(ctx, 'keydown', 'F8', 'sleep', '0.2', 'keydown', 'F8', 'sleep', '0.2', 'keydown', 'F8'),
  });
  assert.deepEqual(
    seen.map((e) => e.name),
    DICTATION_EVENTS,
  );
  assert.deepEqual(
    win.keys.filter((k) => k === 'F8'),
    [],
    'the dictation key does not reach the window',
  );
  assert.deepEqual(await eventsAfter(app, () => sleep(0)), [], 'nothing more after the release');
  assert.equal((await uploads()).length, 1);
});

e2eTest(desk, 'a text that comes while the key is held again is typed once the key is up', async (ctx) => {
  const app = await launchSignedIn(ctx);
  await service.control('POST', 'text', { text: '' });
  await service.script({ path: '/api/ai/transcribe', delayMs: 1500, body: { success: true, text: 'held back' } });
  const win = await openTextWindow(ctx.desktop, ctx.profile);
  await setInputFocus(ctx.desktop, win.id);
  await xdotool(ctx, 'keydown', 'Alt_R');
  await app.events.waitFor(1);
  await xdotool(ctx, 'keyup', 'Alt_R');
  await app.events.waitFor(2);
  await xdotool(ctx, 'keydown', 'Alt_R'); // the next dictation, held while the first text comes
  await app.events.waitFor(3);
  await service.waitForRequests(2 + 1); // the account, this upload
  await sleep(2500);
  assert.equal(win.text, '', 'nothing is typed while Right Alt is down');
  assert.deepEqual(await names(app.events), ['hotkey-press', 'hotkey-release', 'hotkey-press']);
  await xdotool(ctx, 'keyup', 'Alt_R');
  assert.equal(await win.waitForText('held back'), 'held back');
  const seen = await app.events.waitFor(6, 15000);
  assert.deepEqual(
    seen.filter((e) => e.name === 'transcription-result').map((e) => e.arg.text).sort(),
    ['', 'held back'],
  );
});

// The picker's keys, a letter and a digit: each starts and ends a dictation.
const KEYS = [
  [165, 'Alt_R'],
  [164, 'Alt_L'],
  [163, 'Control_R'],
  [162, 'Control_L'],
  [161, 'Shift_R'],
  [160, 'Shift_L'],
  [20, 'Caps_Lock'],
  ...Array.from({ length: 12 }, (_, n) => [112 + n, `F${n + 1}`]),
  [0x4b, 'k'],
  [0x37, '7'],
];

e2eTest(
  desk,
  'every key of the picker starts a dictation, also Right Alt of a layout with AltGr',
  async (ctx) => {
    const app = await launchSignedIn(ctx);
    await service.control('POST', 'text', { text: '' });
    for (const [vk, key] of KEYS) {
      await setHotkey(app, vk);
      const seen = await dictate(ctx, app, key, { holdMs: 100 });
      assert.deepEqual(
        seen.map((e) => e.name),
        DICTATION_EVENTS,
        `key ${key} (${vk})`,
      );
    }
    assert.equal((await lockedModifiers(ctx.desktop)) & CAPS_LOCK, 0, 'Caps Lock as before its dictation');

    // A German layout has no Alt_R: its Right Alt is ISO_Level3_Shift.
    await setHotkey(app, 165);
    try {
      await ctx.desktop.run('setxkbmap', ['de']);
      const seen = await dictate(ctx, app, 'ISO_Level3_Shift', { holdMs: 100 });
      assert.deepEqual(
        seen.map((e) => e.name),
        DICTATION_EVENTS,
        'Right Alt after the change to a German layout',
      );
    } finally {
      await ctx.desktop.run('setxkbmap', ['us']);
    }
    const seen = await dictate(ctx, app, 'Alt_R', { holdMs: 100 });
    assert.deepEqual(
      seen.map((e) => e.name),
      DICTATION_EVENTS,
      'Right Alt back on the US layout',
    );
  },
  { timeout: 180000 },
);

e2eTest(desk, 'a code with no key is logged once and ignored', async (ctx) => {
  const app = await launchSignedIn(ctx);
  await setHotkey(app, 4294967295);
  const seen = await eventsAfter(app, async () => {
    await xdotool(ctx, 'key', '--delay', '100', 'Alt_R', 'a', 'F1');
    await xdotool(ctx, 'key', '--delay', '100', 'Alt_R');
  });
  assert.deepEqual(seen, []);
  const lines = (await app.program.stderr()).split('\n').filter((l) => l.startsWith('[hotkey]'));
  assert.deepEqual(lines, [
    "[hotkey] using the X server's XInput 2 raw key events",
    '[hotkey] key code 4294967295 has no key on this keyboard; it is ignored',
  ]);
  // Back to a real key, the hook goes on.
  await setHotkey(app, 165);
  assert.deepEqual(
    (await dictate(ctx, app, 'Alt_R')).map((e) => e.name),
    DICTATION_EVENTS,
  );
});

// Where X11 cannot see every application's keys, start-up logs the real
// reason and how to bind the key instead, and the program runs on without a hook.
async function assertRunsWithoutHook(ctx, app, reason) {
  app.events = await app.session.collectEvents(DICTATION_EVENTS);
  assert.deepEqual(await eventsAfter(app, () => xdotool(ctx, 'key', '--delay', '300', 'Alt_R')), []);
  assert.deepEqual(await app.session.call('get_hotkey'), { ok: true, value: { vk: 165 } });
  assert.ok(app.program.running);
  const lines = (await app.program.stderr()).split('\n').filter((l) => l.startsWith('[hotkey]'));
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.match(lines[0], reason);
  assert.match(lines[0], /bind "kalvora --dictate start" to the key's press/);
  assert.doesNotMatch(lines[0], /Windows/);
}

for (const [label, env] of [
  ['WAYLAND_DISPLAY set', { WAYLAND_DISPLAY: 'wayland-e2e' }],
  ['XDG_SESSION_TYPE=wayland', { XDG_SESSION_TYPE: 'wayland' }],
]) {
  e2eTest(desk, `a Wayland session (${label}) reports the missing hook and runs on`, async (ctx) => {
    await service.reset();
    // GDK_BACKEND=x11 keeps the window on the test's X server.
    const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, ...pulse.env, ...env } });
    await assertRunsWithoutHook(ctx, app, /XInput 2 raw key events: a Wayland session/);
  });
}

e2eTest(desk, 'an X server without XInput reports the missing hook and the program runs on', async (ctx) => {
  await service.reset();
  const fake = await startFakeNoXInputServer(ctx.desktop.display);
  try {
    const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, ...pulse.env, DISPLAY: fake.display } });
    await assertRunsWithoutHook(ctx, app, /XInput 2 raw key events: the X server has no XInput extension/);
    // The program goes before its display: a GTK program whose display goes
    // away ends at once.
    await app.session.close();
    await app.program.stop();
  } finally {
    await fake.stop();
  }
});
