// A private desktop for one test file: its own X server, its own session bus
// and its own home and XDG folders, so that nothing of the machine's desktop
// (or of another test file running at the same time) leaks in or out.
import { spawn, execFile } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { mkdtemp, mkdir, writeFile, readFile, readdir, chmod, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

// While this file exists every WebKitGTK program believes it runs inside
// Flatpak and waits for portals that are not there, or is killed: every
// failure after that point would be misleading.
export function assertNoFlatpakInfo(marker = '/.flatpak-info') {
  if (existsSync(marker)) {
    throw new Error(
      `${marker} exists on this machine: WebKitGTK programs will hang or die. ` +
        `Remove it (it is left behind by a sandboxed web process run as root) before running these tests.`,
    );
  }
}

function busConfig(socketPath, serviceDirs, anyUser) {
  const dirs = serviceDirs.map((d) => `  <servicedir>${d}</servicedir>\n`).join('');
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socketPath}</listen>
  <auth>EXTERNAL</auth>
${dirs}  <policy context="default">
${anyUser ? '    <allow user="*"/>\n' : ''}    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

// The desktop's own session bus, on a socket in its folder: nothing is
// bus-activated but what `serviceDirs` hold. `anyUser`: other users than
// this process's may connect (a compositor run as a spare user).
export async function startBus(desktop, timeoutMs, serviceDirs = [], { anyUser = false } = {}) {
  const { child, address } = await spawnBus(desktop, 'bus', timeoutMs, serviceDirs, anyUser);
  desktop.bus = child;
  desktop.busAddress = address;
}

// A bus named `name` in the desktop's folder: {child, address}.
export async function spawnBus(desktop, name, timeoutMs, serviceDirs = [], anyUser = false) {
  const socket = join(desktop.root, `${name}.socket`);
  const configFile = join(desktop.root, `${name}.conf`);
  await writeFile(configFile, busConfig(socket, serviceDirs, anyUser));
  const child = spawn('dbus-daemon', [`--config-file=${configFile}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: desktop.envFor(desktop.profile, { DBUS_SESSION_BUS_ADDRESS: '' }),
  });
  return { child, address: await firstLine(child, child.stdout, 'dbus-daemon', timeoutMs) };
}

// Resolves with the first line a child writes to `stream`, or rejects when it
// exits or the time runs out first.
export function firstLine(child, stream, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => done(new Error(`${what} did not start within ${timeoutMs} ms`)), timeoutMs);
    const onData = (chunk) => {
      buffered += chunk.toString();
      const nl = buffered.indexOf('\n');
      if (nl >= 0) done(null, buffered.slice(0, nl).trim());
    };
    const onExit = (code, signal) => done(new Error(`${what} exited early (status ${code}, signal ${signal})`));
    function done(err, line) {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      if (err) reject(err);
      else resolve(line);
    }
    stream.on('data', onData);
    child.on('exit', onExit);
  });
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends a child by PID. With `group`, the child leads a process group (the
// program and its web and network processes): the leader is signalled alone
// so that its helpers wind down as they do when the program quits (the
// network process then writes out local storage), and whatever is left of
// the group after the grace time is killed.
export async function stopProcess(child, { signal = 'SIGTERM', graceMs = 3000, group = false } = {}) {
  if (!child) return;
  const kill = (target, sig) => {
    try {
      process.kill(target, sig);
    } catch {
      /* already gone */
    }
  };
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    kill(child.pid, signal);
    const timer = new Promise((resolve) => setTimeout(() => resolve('late'), graceMs));
    if ((await Promise.race([exited, timer])) === 'late') {
      kill(group ? -child.pid : child.pid, 'SIGKILL');
      await exited;
    }
  }
  if (group) {
    const end = Date.now() + graceMs;
    while (groupAlive(child.pid) && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
    kill(-child.pid, 'SIGKILL');
  }
}

// What a desktop's processes started that nobody tracks: where dbus-x11 is
// installed, a program started without a bus address gets a bus that GLib
// launches for it (autolaunch), and that bus activates services such as
// xdg-document-portal, which mounts a FUSE file system in the runtime
// folder. They are found by the home folder in their environment, which only
// this desktop's profiles have, ended, and their mounts taken away, so the
// desktop's folder can go.
async function strayPids(root) {
  const pids = [];
  for (const name of await readdir('/proc').catch(() => [])) {
    const pid = Number(name);
    if (!pid || pid === process.pid) continue;
    const env = await readFile(`/proc/${pid}/environ`, 'latin1').catch(() => '');
    if (env.split('\0').some((v) => v.startsWith(`HOME=${root}/`))) pids.push(pid);
  }
  return pids;
}

async function mountsUnder(root) {
  const table = await readFile('/proc/self/mountinfo', 'utf8').catch(() => '');
  // The fifth field, with spaces and such written as octal escapes.
  const points = table
    .split('\n')
    .map((line) => line.split(' ')[4]?.replace(/\\(\d{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8))))
    .filter((point) => point?.startsWith(`${root}/`));
  return points.reverse(); // inner mounts first
}

export async function endStrays(root) {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const pids = await strayPids(root);
    if (pids.length === 0) break;
    for (const pid of pids) {
      try {
        process.kill(pid, signal);
      } catch {
        // already gone
      }
    }
    if (signal === 'SIGTERM') await new Promise((r) => setTimeout(r, 500));
  }
  for (const point of await mountsUnder(root)) {
    await execFileP('fusermount3', ['-u', '-z', point]).catch(() => execFileP('umount', ['-l', point]).catch(() => {}));
  }
}

const SANITIZER_OPTIONS = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'];

export class Desktop {
  constructor(root) {
    this.root = root;
    this.xvfb = null;
    this.bus = null;
    this.display = null;
    this.busAddress = null;
    this.children = new Set();
    // The desktop's own processes (a compositor, portals), ended after the
    // programs and before the bus, last started first.
    this.services = [];
  }

  // Folders of one user: WebKit and GIO write caches, local storage, desktop
  // entries and MIME defaults here, never into the machine's own.
  async makeProfile(name = 'profile') {
    const base = join(this.root, name);
    const p = {
      home: join(base, 'home'),
      configHome: join(base, 'config'),
      dataHome: join(base, 'data'),
      cacheHome: join(base, 'cache'),
      runtimeDir: join(base, 'runtime'),
    };
    for (const dir of Object.values(p)) await mkdir(dir, { recursive: true });
    await chmod(p.runtimeDir, 0o700);
    return p;
  }

  // The environment every process of this desktop gets: nothing is inherited
  // but PATH, so a developer's own session can never be reached.
  // A variable given as null in `extra` is left out altogether.
  envFor(profile = this.profile, extra = {}) {
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      DISPLAY: this.display,
      GDK_BACKEND: 'x11',
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      NO_AT_BRIDGE: '1',
      GSETTINGS_BACKEND: 'memory',
      HOME: profile.home,
      XDG_CONFIG_HOME: profile.configHome,
      XDG_DATA_HOME: profile.dataHome,
      XDG_CACHE_HOME: profile.cacheHome,
      XDG_RUNTIME_DIR: profile.runtimeDir,
      // A run against a sanitizer build tells the program where its reports
      // go; programs without a sanitizer ignore these.
      ...Object.fromEntries(SANITIZER_OPTIONS.filter((k) => process.env[k]).map((k) => [k, process.env[k]])),
      ...extra,
    };
    for (const [k, v] of Object.entries(env)) if (v === null) delete env[k];
    return env;
  }

  get env() {
    return this.envFor(this.profile);
  }

  // Registers a process that teardown must end before the bus and X go away.
  // `group`: the child leads its own process group (spawned detached), and
  // the whole group is ended with it.
  track(child, { group = false } = {}) {
    child.e2eGroup = group;
    this.children.add(child);
    child.once('exit', () => this.children.delete(child));
    return child;
  }

  async start({ serviceDirs = [], timeoutMs = 10000 } = {}) {
    this.profile = await this.makeProfile();

    this.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    const xvfbErr = [];
    this.xvfb.stderr.on('data', (d) => xvfbErr.push(d));
    try {
      const n = await firstLine(this.xvfb, this.xvfb.stdio[3], 'Xvfb', timeoutMs);
      this.display = `:${n}`;
    } catch (err) {
      err.message += `\n${Buffer.concat(xvfbErr).toString()}`;
      throw err;
    }

    // DISPLAY is set before the bus starts, so anything it activates sees ours.
    await startBus(this, timeoutMs, serviceDirs);
    return this;
  }

  async stop() {
    // Program first: a GApplication whose bus vanishes dies with SIGTERM,
    // which would hide the program's own exit status.
    await Promise.all([...this.children].map((c) => stopProcess(c, { group: c.e2eGroup })));
    for (const service of [...this.services].reverse()) await stopProcess(service);
    await stopProcess(this.bus);
    await stopProcess(this.xvfb);
    live.delete(this);
    await endStrays(this.root);
    await rm(this.root, { recursive: true, force: true });
  }

  // A default browser that only records what it was asked to open, one
  // argument a line, so a test can see exactly which URL the program handed
  // to the desktop.
  async installFakeBrowser(profile = this.profile) {
    const id = Math.random().toString(36).slice(2, 8);
    const log = join(this.root, `fake-browser-${id}.log`);
    await writeFile(log, '');
    const script = join(this.root, `fake-browser-${id}.sh`);
    // It also keeps the environment it was started with.
    await writeFile(
      script,
      `#!/bin/sh\nenv -0 > '${log}.env'\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\n`,
      { mode: 0o755 },
    );
    const apps = join(profile.dataHome, 'applications');
    await mkdir(apps, { recursive: true });
    await writeFile(
      join(apps, 'fake-browser.desktop'),
      [
        '[Desktop Entry]',
        'Type=Application',
        'Name=Fake Browser',
        `Exec="${script}" %u`,
        'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
        'NoDisplay=true',
        '',
      ].join('\n'),
    );
    const mimeapps = join(profile.configHome, 'mimeapps.list');
    let existing = '';
    try {
      existing = await readFile(mimeapps, 'utf8');
    } catch {
      /* no defaults yet */
    }
    if (!existing.includes('[Default Applications]')) existing += '[Default Applications]\n';
    existing = existing.replace(
      '[Default Applications]\n',
      '[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n',
    );
    await writeFile(mimeapps, existing);
    return {
      log,
      async opened() {
        return (await readFile(log, 'utf8')).split('\n').filter(Boolean);
      },
      // The environment of the last start, as name → value.
      async environment() {
        const text = await readFile(`${log}.env`, 'utf8');
        return Object.fromEntries(
          text.split('\0').filter(Boolean).map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]),
        );
      },
      async waitForOpened(count = 1, timeoutMs = 5000) {
        const end = Date.now() + timeoutMs;
        for (;;) {
          const lines = await this.opened();
          if (lines.length >= count || Date.now() > end) return lines;
          await new Promise((r) => setTimeout(r, 50));
        }
      },
    };
  }

  // Runs a tool of this desktop (gio, xwininfo, ...) and returns its output.
  async run(file, args, { profile = this.profile, timeoutMs = 10000 } = {}) {
    const { stdout } = await execFileP(file, args, { env: this.envFor(profile), timeout: timeoutMs });
    return stdout;
  }
}

// A desktop with a Wayland compositor and no X server: GDK finds the
// compositor's display on its own, as in a real session. `socket` is the
// absolute path of its Wayland socket.
export class WaylandDesktop extends Desktop {
  constructor(root) {
    super(root);
    this.socket = null;
  }

  envFor(profile = this.profile, extra = {}) {
    return super.envFor(profile, {
      DISPLAY: null,
      GDK_BACKEND: null,
      WAYLAND_DISPLAY: this.socket,
      XDG_SESSION_TYPE: 'wayland',
      ...extra,
    });
  }
}

// Desktops still up in this process: if the test runner is interrupted, their
// X servers, buses and programs must not outlive it.
const live = new Set();
function killLive() {
  for (const d of live) {
    for (const c of d.children) {
      try {
        process.kill(c.e2eGroup ? -c.pid : c.pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    }
    for (const c of [...d.services, d.bus, d.xvfb]) c?.kill('SIGKILL');
    rmSync(d.root, { recursive: true, force: true });
  }
}
process.on('exit', killLive);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    killLive();
    process.exit(128 + (sig === 'SIGINT' ? 2 : 15));
  });
}

// `Kind`: a desktop class of its own (a Wayland compositor's), started
// and torn down alike.
export async function startDesktop(options = {}, Kind = Desktop) {
  assertNoFlatpakInfo();
  const root = await mkdtemp(join(tmpdir(), 'kalvora-e2e-'));
  const desktop = new Kind(root);
  live.add(desktop);
  try {
    await desktop.start(options);
  } catch (err) {
    await desktop.stop().catch(() => {});
    throw err;
  }
  return desktop;
}
