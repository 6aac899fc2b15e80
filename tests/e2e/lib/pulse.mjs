// A private PulseAudio server whose default source is a microphone the test
// speaks into: a pipe source fed in real time, silence unless a recording is
// being played. The program reaches it through ALSA's default PCM
// (libasound2-plugins' pulse plugin), as it would reach a desktop's server.
import { spawn, execFile } from 'node:child_process';
import { constants, openSync, writeSync, closeSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { stopProcess } from './desktop.mjs';

const execFileP = promisify(execFile);

export const MIC_RATE = 48000;
export const MIC_CHANNELS = 2;
const FRAME_BYTES = MIC_CHANNELS * 2; // S16LE
const TICK_MS = 10;
const PIPE_PIECE = 4096; // PIPE_BUF on Linux, a whole number of frames

export class PrivatePulse {
  constructor(dir, server) {
    this.dir = dir;
    this.server = server;
    this.fifo = join(dir, 'mic.fifo');
    this.fd = null;
    this.timer = null;
    this.queue = []; // Buffers still to be spoken
    this.started = 0;
    this.sentFrames = 0;
  }

  // What the program's environment needs to capture from this server.
  get env() {
    return {
      PULSE_SERVER: `unix:${join(this.dir, 'native')}`,
      PULSE_CLIENTCONFIG: join(this.dir, 'client.conf'),
      ALSA_CONFIG_PATH: `/usr/share/alsa/alsa.conf:${join(this.dir, 'asound.conf')}`,
    };
  }

  // Feeds the pipe at the microphone's rate. When the source is suspended
  // (nobody records) the pipe fills up and the surplus is dropped, as a
  // microphone's sound is when nobody listens.
  startFeeding() {
    this.fd = openSync(this.fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    this.started = Date.now();
    this.sentFrames = 0;
    this.timer = setInterval(() => {
      const due = Math.floor(((Date.now() - this.started) * MIC_RATE) / 1000) - this.sentFrames;
      if (due <= 0) return;
      const chunk = Buffer.alloc(due * FRAME_BYTES);
      let filled = 0;
      while (filled < chunk.length && this.queue.length) {
        const head = this.queue[0];
        const n = head.copy(chunk, filled, 0, Math.min(head.length, chunk.length - filled));
        filled += n;
        if (n === head.length) this.queue.shift();
        else this.queue[0] = head.subarray(n);
      }
      this.sentFrames += due;
      // Pieces of at most PIPE_BUF bytes go in whole or not at all, so a
      // full pipe never splits a frame.
      for (let at = 0; at < chunk.length; at += PIPE_PIECE) {
        try {
          writeSync(this.fd, chunk.subarray(at, Math.min(at + PIPE_PIECE, chunk.length)));
        } catch (err) {
          if (err.code !== 'EAGAIN') throw err;
        }
      }
    }, TICK_MS);
  }

  // Plays raw S16LE frames at MIC_RATE, MIC_CHANNELS; resolves when they
  // have all gone into the microphone.
  async speak(raw) {
    this.queue.push(raw);
    while (this.queue.length) await new Promise((r) => setTimeout(r, TICK_MS));
  }

  // pactl against this server: its output.
  async pactl(...args) {
    const { stdout } = await execFileP('pactl', args, { env: { PATH: process.env.PATH, ...this.env } });
    return stdout.trim();
  }

  async stop() {
    clearInterval(this.timer);
    if (this.fd !== null) closeSync(this.fd);
    await stopProcess(this.server);
    await rm(this.dir, { recursive: true, force: true });
  }
}

// `modules`: more lines of the server's start script (sources, sinks,
// defaults), after the microphone's.
export async function startPulse({ modules = [] } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'kalvora-e2e-pulse-'));
  await mkdir(join(dir, 'runtime'), { mode: 0o700 });
  await mkdir(join(dir, 'home'), { mode: 0o700 });
  await writeFile(
    join(dir, 'test.pa'),
    [
      `load-module module-native-protocol-unix socket=${join(dir, 'native')} auth-anonymous=1`,
      `load-module module-pipe-source source_name=mic file=${join(dir, 'mic.fifo')} format=s16le rate=${MIC_RATE} channels=${MIC_CHANNELS}`,
      'set-default-source mic',
      ...modules,
      '',
    ].join('\n'),
  );
  await writeFile(join(dir, 'asound.conf'), 'pcm.!default { type pulse }\n');
  await writeFile(join(dir, 'client.conf'), 'autospawn = no\n');
  const env = {
    PATH: process.env.PATH,
    HOME: join(dir, 'home'),
    XDG_RUNTIME_DIR: join(dir, 'runtime'),
    PULSE_CLIENTCONFIG: join(dir, 'client.conf'),
  };
  const server = spawn(
    'pulseaudio',
    ['-n', '-F', join(dir, 'test.pa'), '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', `--log-target=file:${join(dir, 'pulse.log')}`],
    { env, stdio: 'ignore' },
  );
  const pulse = new PrivatePulse(dir, server);
  const end = Date.now() + 10000;
  for (;;) {
    const up = await execFileP('pactl', ['info'], { env: { ...env, PULSE_SERVER: pulse.env.PULSE_SERVER } }).then(
      () => true,
      () => false,
    );
    if (up) break;
    if (server.exitCode !== null || Date.now() > end) {
      await pulse.stop();
      throw new Error('the private PulseAudio server did not come up');
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  pulse.startFeeding();
  return pulse;
}

// A phrase spoken by espeak-ng, band-limited to what a 16 kHz recording can
// hold: {raw48k (S16LE stereo at MIC_RATE), ref16k (Int16Array, mono)}.
export async function speechPhrase(text, dir) {
  const wav = join(dir, 'phrase.wav');
  const ref = join(dir, 'phrase16.raw');
  const raw = join(dir, 'phrase48.raw');
  await execFileP('espeak-ng', ['-w', wav, text]);
  await execFileP('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed', '-t', 'raw', ref]);
  await execFileP('sox', ['-r', '16000', '-c', '1', '-b', '16', '-e', 'signed', '-t', 'raw', ref, '-r', String(MIC_RATE), '-c', String(MIC_CHANNELS), '-t', 'raw', raw]);
  const refBytes = await readFile(ref);
  return {
    raw48k: await readFile(raw),
    ref16k: new Int16Array(refBytes.buffer, refBytes.byteOffset, refBytes.length / 2),
  };
}
