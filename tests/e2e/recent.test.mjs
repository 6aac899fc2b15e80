// Failed dictations keep their recording, end to end: the key held on X11,
// the local service answering 500, the kept WAV file in the profile's state
// folder, the page's Recent list after a restart, Retry through the page's
// button with the service healthy again, Copy read back from the X
// clipboard, Discard, and the limit of ten kept recordings.
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { DICTATION_EVENTS, signInByLink } from './lib/dictation.mjs';
import { e2eTest, keptArtifact, useDesktop, useService } from './lib/harness.mjs';
import { startPulse } from './lib/pulse.mjs';
import { openTextWindow } from './lib/textwin.mjs';
import { inputFocus, setInputFocus } from './lib/x11.mjs';

const TOKEN = 'e2e-recent-token';
const TRANSCRIBE = '/api/ai/transcribe';

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;
let pulse;

before(async () => {
  service = await svc.ready();
});
before(async () => {
  pulse = await startPulse();
});
after(async () => {
  await pulse?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const env = () => ({ SSL_CERT_FILE: service.caFile, ...pulse.env });

async function launchSignedIn(ctx) {
  await service.reset();
  const app = await ctx.launch({ env: env() });
  return signInByLink(app, TOKEN);
}

// The program started again in the same profile: still signed in (the token
// is in the desktop's store), with a reader of the dictation events.
async function launchAgain(ctx) {
  const app = await ctx.launch({ env: env() });
  await app.session.waitFor(`return document.querySelector('main.app .status-card') !== null;`);
  app.events = await app.session.collectEvents(DICTATION_EVENTS);
  return app;
}

// One dictation of the private microphone's silence; resolves with its result.
async function dictate(ctx, app) {
  const before = (await app.events.read()).length;
  await ctx.desktop.run('xdotool', ['keydown', 'Alt_R']);
  await app.events.waitFor(before + 1, 5000);
  await sleep(200);
  await ctx.desktop.run('xdotool', ['keyup', 'Alt_R']);
  const seen = await app.events.waitFor(before + 3, 20000);
  return seen[before + 2].arg;
}

const folder = (ctx) => join(ctx.profile.home, '.local', 'state', 'kalvora', 'unsent');
const kept = async (ctx) => (await readdir(folder(ctx)).catch(() => [])).sort();
const modeOf = async (path) => (await stat(path)).mode & 0o777;
const audioOf = (request) => request.form.parts.find((p) => p.name === 'audio').base64;
const uploads = async () => (await service.requests()).filter((r) => r.path === TRANSCRIBE);

const LIST = `return [...document.querySelectorAll('.recent-item')].map((li) => ({
  state: li.className.replace('recent-item recent-', ''),
  text: li.querySelector('.recent-text')?.textContent ?? null,
  error: li.querySelector('.recent-error')?.textContent ?? null,
}));`;

// The page's list once `accept` holds for it; the last one seen either way.
async function listWhen(app, accept, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const list = await app.session.execute(LIST);
    if (accept(list) || Date.now() > end) return list;
    await sleep(50);
  }
}

e2eTest(
  desk,
  'a dictation answered 500 is kept, listed after a restart, sent again by Retry without being typed, and its text copied',
  async (ctx) => {
    let app = await launchSignedIn(ctx);
    await service.script({ path: TRANSCRIBE, status: 500, body: 'busy' });
    const result = await dictate(ctx, app);
    assert.deepEqual(result, { success: false, text: '', error: 'HTTP 500 Internal Server Error: busy' });
    let list = await listWhen(app, (l) => l.length === 1);
    assert.deepEqual(list, [{ state: 'failed', text: null, error: 'HTTP 500 Internal Server Error: busy' }]);

    const files = await kept(ctx);
    assert.equal(files.length, 2, files.join(' '));
    const wav = files.find((f) => f.endsWith('.wav'));
    assert.ok(wav && files.includes(wav.replace(/\.wav$/, '.json')), files.join(' '));
    assert.equal(await modeOf(folder(ctx)), 0o700);
    assert.equal(await modeOf(join(folder(ctx), wav)), 0o600);
    assert.equal(await modeOf(join(folder(ctx), wav.replace(/\.wav$/, '.json'))), 0o600);
    const [first] = await uploads();
    assert.equal((await readFile(join(folder(ctx), wav))).toString('base64'), audioOf(first), 'the kept file is what was sent');

    await app.program.stop();
    app = await launchAgain(ctx);
    list = await listWhen(app, (l) => l.length === 1);
    assert.deepEqual(list, [{ state: 'failed', text: null, error: 'HTTP 500 Internal Server Error: busy' }], 'kept across the restart');
    await app.session.screenshot(await keptArtifact('recent', 'failed.png'));

    // A window of the test's own has the focus: a text typed anywhere would
    // arrive there.
    const win = await openTextWindow(ctx.desktop, ctx.profile);
    try {
      await setInputFocus(ctx.desktop, win.id);
      await service.control('POST', 'text', { text: 'sent again' });
      await app.session.click('.recent-failed .btn-retry');
      list = await listWhen(app, (l) => l.length === 1 && l[0].state === 'sent');
      assert.deepEqual(list, [{ state: 'sent', text: 'sent again', error: null }]);
      const sent = await uploads();
      assert.equal(sent.length, 2, 'one upload for the dictation, one for the retry');
      assert.equal(audioOf(sent[1]), audioOf(sent[0]), 'the same WAV bytes');
      assert.deepEqual(await kept(ctx), [], 'the file is gone');
      await sleep(500);
      assert.equal(await inputFocus(ctx.desktop), win.id, 'the focus stayed in the test window');
      assert.equal(win.text, '', 'nothing was typed');
      assert.deepEqual((await app.events.read()).filter((e) => e.name === 'transcription-result'), [], 'no dictation result');
    } finally {
      win.close();
    }

    await app.session.click('.recent-sent .btn-copy');
    await app.session.waitFor(`return document.querySelector('.recent-sent .btn-copy')?.textContent === 'Copied';`);
    const clipboard = await ctx.desktop.run('xclip', ['-o', '-selection', 'clipboard']);
    assert.equal(clipboard, 'sent again');
    await app.session.screenshot(await keptArtifact('recent', 'sent.png'));
  },
  { timeout: 180000 },
);

e2eTest(
  desk,
  'the eleventh kept recording pushes out the oldest, and Discard removes entry and file',
  async (ctx) => {
    const app = await launchSignedIn(ctx);
    await service.script(Array.from({ length: 11 }, (_, i) => ({ path: TRANSCRIBE, status: 503, body: `try ${i + 1}` })));
    let oldest = null;
    for (let i = 1; i <= 11; i += 1) {
      const result = await dictate(ctx, app);
      assert.equal(result.error, `HTTP 503 Service Unavailable: try ${i}`);
      if (i === 1) oldest = (await kept(ctx)).find((f) => f.endsWith('.wav'));
    }
    const list = await listWhen(app, (l) => l.length === 10 && l[0].error.endsWith('try 11'));
    assert.deepEqual(
      list.map((e) => e.error),
      Array.from({ length: 10 }, (_, i) => `HTTP 503 Service Unavailable: try ${11 - i}`),
      'newest first, the first one gone',
    );
    const files = await kept(ctx);
    assert.equal(files.length, 20);
    assert.ok(!files.includes(oldest), `${oldest} was pushed out`);
    assert.match(await app.program.stderr(), /\[unsent\] removed the oldest kept recording/);

    const before = await kept(ctx);
    await app.session.click('.recent-failed .btn-discard');
    const left = await listWhen(app, (l) => l.length === 9);
    assert.equal(left.length, 9);
    assert.ok(left.every((e) => !e.error.endsWith('try 11')), 'the newest was discarded');
    const after = await kept(ctx);
    assert.equal(after.length, 18);
    const removed = before.filter((f) => !after.includes(f));
    assert.equal(removed.length, 2, removed.join(' '));
    const [id] = removed.map((f) => f.replace(/\.(wav|json)$/, ''));
    assert.deepEqual(removed.sort(), [`${id}.json`, `${id}.wav`], 'its WAV file and its description');
  },
  { timeout: 240000 },
);
