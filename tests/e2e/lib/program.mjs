// Starting the program under test inside a private desktop, and launching it
// again the way a user or the desktop's URL handler would.
import { spawn } from 'node:child_process';
import { createWriteStream, realpathSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { stopProcess } from './desktop.mjs';
import { reservePort } from './ports.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export function programPath() {
  return resolve(repo, process.env.KALVORA_BIN ?? 'build-e2e/kalvora');
}

// The folder an AppImage's runtime would name in APPDIR if the program ran
// from one: the tree that holds the program's own file (bin/kalvora and
// libexec/kalvora/kalvora), which the build tree is laid out as.
export function ownAppDir() {
  return dirname(dirname(realpathSync(programPath())));
}

export async function waitForPort(port, { timeoutMs = 10000, while: alive = () => true } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const open = await new Promise((r) => {
      const s = connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        r(true);
      });
      s.once('error', () => r(false));
    });
    if (open) return;
    if (!alive()) throw new Error(`process ended before port ${port} opened`);
    if (Date.now() > end) throw new Error(`port ${port} did not open within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class Program {
  // `wrap`: a command line the program is started through (its arguments
  // follow), e.g. to give it a namespace of its own.
  constructor(desktop, { bin, profile, env, cwd, name, wrap = [] }) {
    this.desktop = desktop;
    this.bin = bin;
    this.wrap = wrap;
    this.profile = profile;
    this.extraEnv = env;
    this.cwd = cwd;
    this.stderrPath = join(desktop.root, `${name}.stderr`);
    this.child = null;
    this.inspectorPort = null;
    this.exit = null;
  }

  get env() {
    return this.desktop.envFor(this.profile, this.extraEnv);
  }

  get pid() {
    return this.child?.pid;
  }

  get running() {
    return this.child !== null && this.child.exitCode === null && this.child.signalCode === null;
  }

  async start(args) {
    const { port, release } = await reservePort();
    this.inspectorPort = port;
    const stderr = createWriteStream(this.stderrPath, { flags: 'a' });
    await new Promise((r) => stderr.once('open', r));
    const [file, ...prefix] = [...this.wrap, this.bin];
    this.child = spawn(file, [...prefix, ...args], {
      cwd: this.cwd,
      env: { ...this.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${this.inspectorPort}` },
      stdio: ['ignore', 'ignore', stderr],
      // Its own process group, so teardown also ends the web processes.
      detached: true,
    });
    this.desktop.track(this.child, { group: true });
    this.exit = new Promise((r) => {
      this.child.once('exit', (code, signal) => {
        stderr.end();
        release();
        r({ status: code, signal });
      });
    });
    await new Promise((r, reject) => {
      this.child.once('spawn', r);
      this.child.once('error', (err) => {
        release();
        reject(err);
      });
    });
    return this;
  }

  async stderr() {
    try {
      return await readFile(this.stderrPath, 'utf8');
    } catch {
      return '';
    }
  }

  // {status, signal} once the program has ended; rejects after `timeoutMs`.
  async waitExit(timeoutMs = 10000) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`program still running after ${timeoutMs} ms`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exit, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async stop() {
    await stopProcess(this.child, { group: true });
    return this.exit;
  }

  // Starts the program again in the same desktop and profile, as the user or
  // the desktop's URL handler would: no automation flag, so it is an ordinary
  // second launch that should find the first over the bus.
  async launchAgain(args = [], { timeoutMs = 10000, cwd = this.cwd } = {}) {
    return runOnce(this.desktop, this.bin, args, { env: this.env, cwd, timeoutMs });
  }
}

export function runOnce(desktop, bin, args, { env, cwd, timeoutMs = 10000 } = {}) {
  return new Promise((resolveP, reject) => {
    const child = spawn(bin, args, { cwd, env: env ?? desktop.env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    desktop.track(child, { group: true });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        /* gone */
      }
      reject(
        new Error(
          `${bin} ${args.join(' ')} did not exit within ${timeoutMs} ms; stderr:\n${Buffer.concat(err).toString()}`,
        ),
      );
    }, timeoutMs);
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once('close', (status, signal) => {
      clearTimeout(timer);
      resolveP({ status, signal, stdout: Buffer.concat(out).toString(), stderr: Buffer.concat(err).toString() });
    });
  });
}

// Starts the program in `desktop` with automation on. `profile` defaults to
// the desktop's own; a test that restarts the program passes the same one.
export async function startProgram(
  desktop,
  { args = [], env = {}, profile = desktop.profile, cwd, bin = programPath(), automation = true, name = 'program', wrap } = {},
) {
  const program = new Program(desktop, { bin, profile, env, cwd: cwd ?? profile.home, name, wrap });
  await program.start(automation ? ['--automation', ...args] : args);
  return program;
}
