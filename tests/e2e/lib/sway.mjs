// A private Wayland desktop for one test file: sway headless as its
// compositor, with a session bus and profiles like the X11 desktop's, and no
// X server at all (sway runs without Xwayland), so whatever shows up or gets
// typed there went through Wayland.
//
// sway will not run as root, and CI runs as root: sway runs as a spare user
// (nobody) in a folder of its own inside the desktop's. The test's processes
// stay root, and root reaches sway's socket; the commands that sway's key
// bindings run are that user's, so the bus lets every user in.
import { spawn, execFile } from 'node:child_process';
import { chmod, chown, copyFile, readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { WaylandDesktop, startBus, startDesktop } from './desktop.mjs';
import { useDesktop } from './harness.mjs';
import { programPath } from './program.mjs';
import { cHelper, poll } from './x11.mjs';

const execFileP = promisify(execFile);

export const SPARE_UID = 65534;
const SPARE_GID = 65534;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class SwayDesktop extends WaylandDesktop {
  constructor(root) {
    super(root);
    this.spare = join(root, 'spare'); // the spare user's folder: home, runtime, config
    this.sway = null;
    this.swaysock = null;
  }

  envFor(profile = this.profile, extra = {}) {
    return super.envFor(profile, { SWAYSOCK: this.swaysock, ...extra });
  }

  // The program copied where the spare user can run it: a key binding's
  // command is that user's, and the checkout may sit in a folder only root
  // can enter.
  get spareProgram() {
    return join(this.spare, 'kalvora');
  }

  // `bindings`: lines for sway's configuration; DICTATE in them is the spare
  // user's copy of the program behind a wrapper that first writes its
  // arguments to dictateLog, SPARE the spare user's own folder. `xwayland`:
  // an X server for X11 applications, started with sway; its display is
  // `xdisplay` once start() has returned.
  async start({ bindings = [], xwayland = false, timeoutMs = 15000 } = {}) {
    this.profile = await this.makeProfile();
    await chmod(this.root, 0o711); // the spare user reaches the bus socket and its folder
    await startBus(this, timeoutMs, [], { anyUser: true });

    const home = join(this.spare, 'home');
    const runtime = join(this.spare, 'runtime');
    await execFileP('mkdir', ['-p', '-m', '700', this.spare]);
    await copyFile(programPath(), this.spareProgram);
    await chmod(this.spareProgram, 0o755);
    this.dictateLog = join(this.spare, 'dictate.log');
    const dictate = join(this.spare, 'dictate');
    await writeFile(dictate, `#!/bin/sh\necho "$*" >> '${this.dictateLog}'\nexec '${this.spareProgram}' "$@"\n`, {
      mode: 0o755,
    });
    const config = join(this.spare, 'sway.conf');
    await writeFile(
      config,
      [
        'output HEADLESS-1 resolution 1280x720',
        'default_border none',
        xwayland ? 'xwayland force' : 'xwayland disable',
        // sway gives its X server's display to what it starts, and to nothing else.
        ...(xwayland ? [`exec sh -c 'echo "$DISPLAY" > ${join(this.spare, 'display')}'`] : []),
        ...bindings.map((b) => b.replaceAll('DICTATE', dictate).replaceAll('SPARE', this.spare)),
        '',
      ].join('\n'),
    );
    for (const dir of [home, runtime]) await execFileP('mkdir', ['-p', '-m', '700', dir]);
    await writeFile(this.dictateLog, '');
    for (const path of [this.spare, home, runtime, this.dictateLog]) await chown(path, SPARE_UID, SPARE_GID);

    this.sway = spawn(
      'setpriv',
      [`--reuid=${SPARE_UID}`, `--regid=${SPARE_GID}`, '--clear-groups', 'sway', '-c', config],
      {
        env: {
          PATH: process.env.PATH,
          HOME: home,
          XDG_RUNTIME_DIR: runtime,
          LANG: 'C.UTF-8',
          DBUS_SESSION_BUS_ADDRESS: this.busAddress,
          NO_AT_BRIDGE: '1',
          WLR_BACKENDS: 'headless',
          WLR_LIBINPUT_NO_DEVICES: '1',
          WLR_RENDERER: 'pixman',
          WLR_HEADLESS_OUTPUTS: '1',
        },
        stdio: ['ignore', 'ignore', 'pipe'],
      },
    );
    this.services.push(this.sway);
    let log = '';
    this.sway.stderr.on('data', (d) => {
      log += d;
    });
    const end = Date.now() + timeoutMs;
    for (;;) {
      const names = await readdir(runtime).catch(() => []);
      const wayland = names.find((n) => /^wayland-\d+$/.test(n));
      const ipc = names.find((n) => n.startsWith('sway-ipc.'));
      if (wayland && ipc) {
        this.socket = join(runtime, wayland);
        this.swaysock = join(runtime, ipc);
        break;
      }
      if (this.sway.exitCode !== null || Date.now() > end) {
        throw new Error(`sway did not come up (status ${this.sway.exitCode}): ${log.slice(-2000)}`);
      }
      await sleep(25);
    }
    this.swayStderr = () => log;
    if (xwayland) await this.waitForXwayland(end, () => log);
    return this;
  }

  // sway's X server lets in its own user alone, as a desktop's does: its X11
  // applications run as the spare user.
  // Lets the tests' own processes (root) into sway's X server, as a
  // program of the user's session is.
  async allowRootOnX() {
    await execFileP('setpriv', [...this.spareIds, await cHelper('xlocaluser'), 'root'], {
      env: this.x11Env(),
      timeout: 5000,
    });
  }

  async waitForXwayland(end, log) {
    let display = '';
    for (;;) {
      display = (await readFile(join(this.spare, 'display'), 'utf8').catch(() => '')).trim();
      if (display) {
        this.xdisplay = display;
        const answered = await execFileP('setpriv', [...this.spareIds, 'xdotool', 'getdisplaygeometry'], {
          env: this.x11Env(),
          timeout: 5000,
        }).then(
          () => true,
          () => false,
        );
        if (answered) return;
      }
      if (this.sway.exitCode !== null || Date.now() > end) {
        throw new Error(`sway's X server did not come up (display "${display}"): ${log().slice(-2000)}`);
      }
      await sleep(50);
    }
  }

  get spareIds() {
    return [`--reuid=${SPARE_UID}`, `--regid=${SPARE_GID}`, '--clear-groups'];
  }

  // The environment of an X11 application of the spare user's session under
  // sway's X server: no Wayland, so that toolkits that can do both take X11.
  x11Env(extra = {}) {
    return {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: join(this.spare, 'home'),
      XDG_RUNTIME_DIR: join(this.spare, 'runtime'),
      DISPLAY: this.xdisplay,
      GDK_BACKEND: 'x11',
      QT_QPA_PLATFORM: 'xcb',
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      NO_AT_BRIDGE: '1',
      GSETTINGS_BACKEND: 'memory',
      ...extra,
    };
  }

  // Starts an X11 application of the spare user's (see x11Env), tracked.
  spawnX11(file, args, { env = {}, stdio = ['ignore', 'pipe', 'inherit'] } = {}) {
    const child = spawn('setpriv', [...this.spareIds, file, ...args], { env: this.x11Env(env), stdio });
    return this.track(child);
  }

  // swaymsg's JSON answer.
  async swaymsg(...args) {
    return JSON.parse(await this.run('swaymsg', ['-r', ...args]));
  }

  // The seat's keyboards as sway lists them.
  async keyboards() {
    return (await this.swaymsg('-t', 'get_inputs')).filter((i) => i.type === 'keyboard');
  }

  // Every window of the tree, with its app_id and shell ("xdg_shell" for a
  // native Wayland window).
  async windows() {
    const out = [];
    const walk = (node) => {
      if (node.type === 'con' && (node.app_id || node.pid)) out.push(node);
      for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child);
    };
    walk(await this.swaymsg('-t', 'get_tree'));
    return out;
  }

  // The process of the focused window once it is `pid` (or whichever it is
  // after the time).
  waitForFocus(pid, { timeoutMs }) {
    return poll(
      async () => (await this.windows()).find((w) => w.focused)?.pid,
      (p) => p === pid,
      { timeoutMs },
    );
  }

  // Runs a command as the spare user on sway's socket, as a key binding's
  // command or a program of that user's session would run.
  async runAsSpare(file, args, { timeoutMs = 20000 } = {}) {
    const { stdout } = await execFileP(
      'setpriv',
      [`--reuid=${SPARE_UID}`, `--regid=${SPARE_GID}`, '--clear-groups', file, ...args],
      {
        env: {
          PATH: process.env.PATH,
          HOME: join(this.spare, 'home'),
          XDG_RUNTIME_DIR: join(this.spare, 'runtime'),
          WAYLAND_DISPLAY: this.socket,
          DBUS_SESSION_BUS_ADDRESS: this.busAddress,
          NO_AT_BRIDGE: '1',
        },
        timeout: timeoutMs,
      },
    );
    return stdout;
  }

  async dictateCommands() {
    return (await this.run('cat', [this.dictateLog])).split('\n').filter(Boolean);
  }
}

export function startSwayDesktop(options = {}) {
  return startDesktop(options, SwayDesktop);
}

// Like useDesktop() of harness.mjs, for a sway desktop with a keyring.
export function useSwayDesktop(options = {}) {
  return useDesktop({ keyring: true, ...options }, SwayDesktop);
}
