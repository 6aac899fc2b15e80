// The microphone, end to end, on a private PulseAudio server with sources of
// known tones: the one chosen in the window is the one uploaded, an unplugged
// one gives way to the default (and comes back when plugged in again), the
// meter and the silence note follow what the microphone hears, and the
// dictation sounds reach the speakers but never the upload.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, rm, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { signInByLink } from './lib/dictation.mjs';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { programPath } from './lib/program.mjs';
import { MIC_RATE, startPulse } from './lib/pulse.mjs';

const TOKEN = 'e2e-microphone-token';
const TONES = { tone_a: 440, tone_b: 1000, room: 700 };
const NAMES = { tone_a: 'Sine source at 440 Hz', tone_b: 'Sine source at 1000 Hz', room: 'Sine source at 700 Hz' };

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;
let pulse;
let work;

before(async () => {
  service = await svc.ready();
});
before(async () => {
  work = await mkdtemp(join(tmpdir(), 'kalvora-e2e-mic-'));
  pulse = await startPulse({
    modules: [
      ...Object.entries(TONES).map(([name, hz]) => `load-module module-sine-source source_name=${name} frequency=${hz}`),
      // The speakers, and a microphone that hears them, as a laptop's does.
      'load-module module-null-sink sink_name=speakers',
      'load-module module-remap-source master=speakers.monitor source_name=echo source_properties=device.description=Echo',
      'set-default-source room',
      'set-default-sink speakers',
    ],
  });
});
after(async () => {
  await pulse?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function launchSignedIn(ctx) {
  await service.reset();
  const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, ...pulse.env } });
  return signInByLink(app, TOKEN);
}

// One dictation by Right Alt held for `holdMs`; `during` runs while it is
// held. Resolves with the events from the press to the result.
async function dictate(ctx, app, { holdMs = 1200, during } = {}) {
  const before = (await app.events.read()).length;
  await ctx.desktop.run('xdotool', ['keydown', 'Alt_R']);
  await app.events.waitFor(before + 1, 5000);
  const sampled = during ? during() : null;
  await sleep(holdMs);
  await ctx.desktop.run('xdotool', ['keyup', 'Alt_R']);
  const seen = (await app.events.waitFor(before + 3, 15000)).slice(before);
  await sampled;
  return seen;
}

// The samples of the last upload, as an Int16Array at 16 kHz.
async function lastUpload() {
  const uploads = (await service.requests()).filter((r) => r.path === '/api/ai/transcribe');
  const audio = uploads.at(-1).form.parts.find((p) => p.name === 'audio');
  assert.ok(audio.wav.valid, JSON.stringify(audio.wav));
  const bytes = Buffer.from(audio.base64, 'base64').subarray(44);
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
}

// The dominant tone from zero crossings, past the recording's quiet start.
function frequencyOf(samples) {
  const part = samples.subarray(Math.min(8000, Math.floor(samples.length / 2)));
  let crossings = 0;
  for (let i = 1; i < part.length; i += 1) if (part[i - 1] < 0 !== part[i] < 0) crossings += 1;
  return crossings / 2 / (part.length / 16000);
}

function assertTone(samples, hz, what) {
  assert.ok(samples.length > 12000, `${what}: ${samples.length} samples`);
  const got = frequencyOf(samples);
  assert.ok(Math.abs(got - hz) < hz * 0.05, `${what}: ${got.toFixed(0)} Hz recorded, ${hz} Hz expected`);
}

async function choose(app, label) {
  await app.session.click('.mic-picker-btn');
  await app.session.waitFor(`return document.querySelector('.mic-dropdown') !== null;`);
  const index = await app.session.execute(
    `return [...document.querySelectorAll('.mic-option')].findIndex((b) => b.textContent === arguments[0]);`,
    label,
  );
  assert.ok(index >= 0, `"${label}" is in the list`);
  await app.session.click(`.mic-dropdown .mic-option:nth-child(${index + 1})`);
  await app.session.waitFor(`return document.querySelector('.mic-dropdown') === null;`);
}

const shownMicrophone = (app) => app.session.execute(`return document.querySelector('.mic-picker-current')?.textContent ?? null;`);
const note = (app, kind) => app.session.execute(`return document.querySelector('.mic-note-${kind}')?.textContent ?? null;`);

async function waitForShown(app, text) {
  await app.session.waitFor(`return document.querySelector('.mic-picker-current')?.textContent === arguments[0];`, {
    args: [text],
  });
}

e2eTest(
  desk,
  'the microphone chosen in the window is uploaded; an unplugged one gives way to the default until it is back',
  async (ctx) => {
    const app = await launchSignedIn(ctx);
    await service.control('POST', 'text', { text: 'ok' });
    await waitForShown(app, 'Default (follows the desktop)');

    await app.session.click('.mic-picker-btn');
    const listed = await app.session.execute(`return [...document.querySelectorAll('.mic-option')].map((b) => b.textContent);`);
    assert.equal(listed[0], 'Default (follows the desktop)');
    for (const name of [...Object.values(NAMES), 'Echo']) assert.ok(listed.includes(name), `${name} in ${listed}`);
    assert.ok(!listed.some((n) => n.startsWith('Monitor of')), `no output's monitor in ${listed}`);
    await app.session.click('.mic-picker-btn');

    // Each source chosen in the window is the one recorded; Default is the
    // desktop's default, "room".
    for (const [id, label] of [
      ['tone_b', NAMES.tone_b],
      ['tone_a', NAMES.tone_a],
      ['', 'Default (follows the desktop)'],
      ['tone_a', NAMES.tone_a],
    ]) {
      await choose(app, label);
      assert.deepEqual(await app.session.call('get_microphone'), { ok: true, value: id });
      await dictate(ctx, app);
      assertTone(await lastUpload(), TONES[id || 'room'], `chosen ${label}`);
      assert.equal(await note(app, 'missing'), null);
    }
    const config = join(ctx.profile.configHome, 'kalvora', 'config.json');
    assert.match(await readFile(config, 'utf8'), /"microphone": "tone_a"\n\}$/);

    // Unplugged: the list and the picker follow, the choice stays, and the
    // dictation records the default with a log line and a note.
    const module = (await pulse.pactl('list', 'short', 'modules')).split('\n').find((l) => l.includes('source_name=tone_a'));
    await pulse.pactl('unload-module', module.split('\t')[0]);
    await waitForShown(app, `${NAMES.tone_a} (not connected)`);
    const logBefore = (await app.program.stderr()).length;
    let noteWhileRecording = null;
    await dictate(ctx, app, {
      during: async () => {
        await app.session.waitFor(`return document.querySelector('.mic-note-missing') !== null;`);
        noteWhileRecording = await note(app, 'missing');
      },
    });
    assertTone(await lastUpload(), TONES.room, 'the chosen one unplugged');
    assert.equal(noteWhileRecording, `${NAMES.tone_a} is not connected; the default microphone was recorded instead.`);
    assert.equal(await note(app, 'missing'), noteWhileRecording, 'beside the result');
    const log = (await app.program.stderr()).slice(logBefore).split('\n').filter((l) => l.startsWith('[recorder]'));
    assert.deepEqual(log, [`[recorder] the chosen microphone "${NAMES.tone_a}" is not there; this dictation records the default one`]);
    assert.deepEqual(await app.session.call('get_microphone'), { ok: true, value: 'tone_a' });

    // Plugged in again: listed, shown and recorded, with no note.
    await pulse.pactl('load-module', 'module-sine-source', 'source_name=tone_a', 'frequency=440');
    await waitForShown(app, NAMES.tone_a);
    await dictate(ctx, app);
    assertTone(await lastUpload(), TONES.tone_a, 'plugged in again');
    assert.equal(await note(app, 'missing'), null);
  },
  { timeout: 180000 },
);

// A tone of `hz` for the private microphone: S16LE stereo at its rate.
function tone(hz, seconds, amplitude = 0.3) {
  const frames = Math.round(seconds * MIC_RATE);
  const raw = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i += 1) {
    const v = Math.round(Math.sin((2 * Math.PI * hz * i) / MIC_RATE) * amplitude * 32767);
    raw.writeInt16LE(v, i * 4);
    raw.writeInt16LE(v, i * 4 + 2);
  }
  return raw;
}

e2eTest(desk, 'the meter moves with a signal and stays at zero with silence, which a note names after the recording', async (ctx) => {
  const app = await launchSignedIn(ctx);
  await service.control('POST', 'text', { text: 'ok' });
  const levels = await app.session.collectEvents(['input-level']);
  const meter = `return document.querySelector('.input-meter')?.getAttribute('aria-valuenow') ?? null;`;

  // The microphone the test speaks into, paced like a real one.
  await app.session.click('.mic-picker-btn');
  const names = await app.session.execute(`return [...document.querySelectorAll('.mic-option')].map((b) => b.textContent);`);
  await app.session.click('.mic-picker-btn');
  const micName = names.find((n) => n !== 'Default (follows the desktop)' && !Object.values(NAMES).includes(n) && n !== 'Echo');
  assert.ok(micName, `the pipe source in ${names}`);
  await choose(app, micName);

  // Spoken: the meter rises, every reading comes to the page, no note.
  let moved = null;
  await dictate(ctx, app, {
    holdMs: 1600,
    during: () =>
      Promise.all([
        pulse.speak(tone(1000, 1.2)),
        app.session.waitFor(`const v = Number(document.querySelector('.input-meter')?.getAttribute('aria-valuenow')); return v > 50 ? v : null;`).then((v) => (moved = v)),
      ]),
  });
  assert.ok(moved > 50, `the meter showed ${moved}`);
  const spoken = await lastUpload();
  const spokenLevels = (await levels.read()).map((e) => e.arg.level);
  // One reading per 50 ms of the recording: 20 a second.
  assert.equal(spokenLevels.length, Math.floor(spoken.length / 800));
  assert.ok(spokenLevels.filter((l) => l > 0.5).length >= 15, JSON.stringify(spokenLevels));
  assert.equal(await note(app, 'silent'), null, 'no note after a recording that heard something');

  // Silent: zero all along, and the note names the microphone.
  const before = spokenLevels.length;
  const readings = [];
  await dictate(ctx, app, {
    during: async () => {
      for (let i = 0; i < 10; i += 1) {
        readings.push(await app.session.execute(meter));
        await sleep(50);
      }
    },
  });
  assert.deepEqual([...new Set(readings)], ['0'], JSON.stringify(readings));
  const quietLevels = (await levels.read()).slice(before).map((e) => e.arg.level);
  assert.equal(quietLevels.length, Math.floor((await lastUpload()).length / 800));
  assert.deepEqual([...new Set(quietLevels)], [0]);
  assert.equal(await note(app, 'silent'), `Only silence came from ${micName}. Is it muted?`);
  // The recording was sent all the same.
  assert.equal((await service.requests()).filter((r) => r.path === '/api/ai/transcribe').length, 2);

  // Spoken again: the next press clears the note and none follows.
  await dictate(ctx, app, { during: () => pulse.speak(tone(500, 0.8)) });
  assert.equal(await note(app, 'silent'), null);
});

// The sounds as the build made them (src/sounds.cpp), every third sample:
// at 16 kHz, as the speakers' monitor is read.
async function buildSounds() {
  const source = await readFile(join(dirname(programPath()), 'src', 'sounds.cpp'), 'utf8');
  const sounds = {};
  for (const [, name, body] of source.matchAll(/const std::int16_t (\w+)_samples\[\d+\] = \{([^}]*)\}/g)) {
    const all = body.split(',').map((s) => s.trim()).filter(Boolean).map(Number);
    sounds[name] = Float64Array.from(all.filter((_, i) => i % 3 === 0));
  }
  assert.deepEqual(Object.keys(sounds).sort(), ['fail', 'start', 'stop']);
  return sounds;
}

// The best normalised correlation of `sound` with any stretch of `got`.
function bestCorrelation(got, sound) {
  let e2 = 0;
  for (const x of sound) e2 += x * x;
  let best = 0;
  for (let lag = 0; lag + sound.length <= got.length; lag += 1) {
    let dot = 0;
    let g2 = 0;
    for (let i = 0; i < sound.length; i += 1) {
      const g = got[lag + i];
      dot += g * sound[i];
      g2 += g * g;
    }
    if (g2 > 0) best = Math.max(best, dot / Math.sqrt(g2 * e2));
  }
  return best;
}

// Records a source of the private server with parec, 16 kHz mono.
function record(source) {
  const child = spawn('parec', ['-d', source, '--raw', '--format=s16le', '--rate=16000', '--channels=1', '--latency-msec=20'], {
    env: { PATH: process.env.PATH, ...pulse.env },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const chunks = [];
  child.stdout.on('data', (c) => chunks.push(c));
  return {
    bytes: () => Buffer.concat(chunks).length,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      const all = Buffer.concat(chunks);
      return new Int16Array(all.buffer.slice(all.byteOffset, all.byteOffset + (all.length & ~1)));
    },
  };
}

// Plays raw S16LE mono at 48 kHz on the speakers, as another program would.
function playOnSpeakers(raw) {
  const child = spawn('paplay', ['-d', 'speakers', '--raw', '--format=s16le', '--rate=48000', '--channels=1'], {
    env: { PATH: process.env.PATH, ...pulse.env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  child.stdin.end(raw);
  return child;
}

function monoTone(hz, seconds, amplitude) {
  const n = Math.round(seconds * 48000);
  const raw = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i += 1) raw.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / 48000) * amplitude * 32767), i * 2);
  return raw;
}

async function delivering(...recordings) {
  for (const r of recordings) while (r.bytes() < 3200) await sleep(20);
}

e2eTest(
  desk,
  'the start, end and failure sounds reach the speakers, and the start sound is not in the upload',
  async (ctx) => {
    const sounds = await buildSounds();
    const score = (samples, name) => bestCorrelation(samples, sounds[name]);
    const app = await launchSignedIn(ctx);
    await service.control('POST', 'text', { text: 'ok' });
    // The microphone that hears the speakers, while something else plays
    // there too: what it hears is recorded, the start sound is not.
    await choose(app, 'Echo');
    const speakers = record('speakers.monitor');
    const echo = record('echo');
    await delivering(speakers, echo);
    const music = playOnSpeakers(monoTone(200, 5, 0.03));
    await sleep(300);
    await dictate(ctx, app, { holdMs: 1500 });
    await sleep(800); // the end sound's own length, well over
    const heard = await speakers.stop();
    const echoed = await echo.stop();
    music.kill();
    const upload = await lastUpload();

    for (const name of ['start', 'stop']) {
      const s = score(heard, name);
      assert.ok(s > 0.7, `the ${name} sound on the speakers: ${s.toFixed(3)}`);
    }
    const inEcho = score(echoed, 'start');
    assert.ok(inEcho > 0.7, `the start sound reached the microphone: ${inEcho.toFixed(3)}`);
    assertTone(upload, 200, 'what else the microphone heard');
    const inUpload = score(upload, 'start');
    assert.ok(inUpload < 0.3, `the start sound in the upload: ${inUpload.toFixed(3)}`);
    assert.ok(score(upload, 'stop') < 0.3, 'nor the end sound');

    // A failed dictation ends with the failure sound, after its end sound.
    await service.script({ path: '/api/ai/transcribe', delayMs: 1500, body: { success: false, error: 'the service refused' } });
    const failing = record('speakers.monitor');
    await delivering(failing);
    const failed = await dictate(ctx, app, { holdMs: 400 });
    assert.deepEqual(failed.at(-1).arg, { success: false, text: '', error: 'the service refused' });
    await sleep(1000);
    const heardFailing = await failing.stop();
    for (const name of ['start', 'stop', 'fail']) {
      const s = score(heardFailing, name);
      assert.ok(s > 0.7, `the ${name} sound of a failed dictation: ${s.toFixed(3)}`);
    }
    assert.ok(score(heard, 'fail') < 0.3, 'no failure sound after a dictation that succeeded');

    // A failure that comes while the next dictation records is heard once
    // that recording has ended, not in it.
    await service.script({ path: '/api/ai/transcribe', delayMs: 1200, body: { success: false, error: 'late refusal' } });
    const late = record('speakers.monitor');
    await delivering(late);
    const key = (dir) => ctx.desktop.run('xdotool', [dir, 'Alt_R']);
    const count = (await app.events.read()).length;
    await key('keydown');
    await app.events.waitFor(count + 1);
    await sleep(300);
    await key('keyup');
    await app.events.waitFor(count + 2);
    await key('keydown');
    const during = await app.events.waitFor(count + 4, 10000); // the next press, and the late failure while it is held
    assert.deepEqual(
      during.slice(count + 2).map((e) => e.name).sort(),
      ['hotkey-press', 'transcription-result'],
    );
    await sleep(800);
    await key('keyup');
    const after = await app.events.waitFor(count + 6, 15000);
    assert.equal(after.at(-1).arg.success, true);
    await sleep(1000);
    const heardLate = await late.stop();
    const recordedWhileItFailed = await lastUpload();
    assert.ok(score(heardLate, 'fail') > 0.7, `the late failure sound: ${score(heardLate, 'fail').toFixed(3)}`);
    assert.ok(score(recordedWhileItFailed, 'fail') < 0.3, 'not in the dictation that was recording');

    // Off: nothing is played, and it is kept in the file.
    await app.session.click('.sounds-switch');
    await app.session.waitFor(`return document.querySelector('.sounds-switch').getAttribute('aria-checked') === 'false';`);
    assert.deepEqual(await app.session.call('get_sounds'), { ok: true, value: false });
    assert.match(await readFile(join(ctx.profile.configHome, 'kalvora', 'config.json'), 'utf8'), /"sounds": false\n\}$/);
    const quiet = record('speakers.monitor');
    await delivering(quiet);
    await service.script({ path: '/api/ai/transcribe', body: { success: false, error: 'refused again' } });
    await dictate(ctx, app, { holdMs: 400 });
    await sleep(1000);
    const silence = await quiet.stop();
    for (const name of ['start', 'stop', 'fail']) assert.ok(score(silence, name) < 0.3, `no ${name} sound when off`);
  },
  { timeout: 180000 },
);
