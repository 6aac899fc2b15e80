// A private KDE or GNOME desktop for one test file, with the desktop's real
// portal on a bus of the file's own and no X server, so the program runs
// native on Wayland and reaches the desktop through its portals:
//   KDE    KWin 5.27 headless (--virtual) and xdg-desktop-portal-kde, with
//          KWin's normal permission checks: the tests press real keys
//          through a RemoteDesktop session of their own on the same portal
//          (tests/helpers/portal_keys.py), which KWin's shortcut handling
//          takes as a keyboard's.
//   GNOME  mutter 43 headless and xdg-desktop-portal-gnome; or, after
//          useFakePortal(), GNOME 48's portal as tests/fakes/fake_portal.py
//          plays it in front of the same mutter.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { copyFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WaylandDesktop, spawnBus, startBus, stopProcess } from './desktop.mjs';
import { useDesktop } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PORTAL_KEYS = join(here, '../../helpers/portal_keys.py');
const FAKE_PORTAL = join(here, '../../fakes/fake_portal.py');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class PortalDesktop extends WaylandDesktop {
  constructor(root) {
    super(root);
    this.kind = 'KDE';
    this.named = new Map(); // services by name: {child, log()}
  }

  envFor(profile = this.profile, extra = {}) {
    return super.envFor(profile, { XDG_CURRENT_DESKTOP: this.kind, ...extra });
  }

  spawnService(name, file, args, extra = {}) {
    const child = spawn(file, args, { env: this.envFor(this.session, extra), stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => {
      log = (log + d).slice(-20000);
    });
    this.named.set(name, { child, log: () => log });
    this.services.push(child);
    return child;
  }

  log(name) {
    return this.named.get(name)?.log() ?? '';
  }

  // The portal is up once it answers for RemoteDesktop.
  async portalUp(end) {
    for (;;) {
      const answer = await this.portalCall('org.freedesktop.DBus.Properties.Get', [
        'org.freedesktop.portal.RemoteDesktop',
        'version',
      ]).catch(() => '');
      if (answer.includes('uint32')) return;
      if (Date.now() > end) throw new Error(`the portal did not come up: ${this.log('portal')}`);
      await sleep(100);
    }
  }

  // A method of the portal object, as gdbus prints its answer.
  portalCall(method, args = [], { timeoutMs = 10000 } = {}) {
    return this.run(
      'gdbus',
      ['call', '--session', '-d', 'org.freedesktop.portal.Desktop', '-o', '/org/freedesktop/portal/desktop', '-m',
        method, ...args],
      { timeoutMs },
    );
  }

  // GNOME 48's portal in place of GNOME 43's on this mutter: fake_portal
  // with global shortcuts, typing through mutter's own remote desktop API.
  // `args`: more of its options. Only programs started after it see it.
  async useFakePortal(args = [], timeoutMs = 20000) {
    if (this.kind !== 'GNOME') throw new Error('the fake portal stands in for GNOME only');
    for (const name of ['portal', 'portal-backend']) {
      const { child } = this.named.get(name) ?? {};
      await stopProcess(child);
      this.named.delete(name);
    }
    this.spawnService('portal', '/usr/bin/python3', [FAKE_PORTAL, '--mutter', ...args]);
    await this.portalUp(Date.now() + timeoutMs);
  }

  // GNOME Shell opens its overview once it has started, and windows get no
  // keys while it is open: its end, once it came.
  async leaveStartupOverview(timeoutMs = 30000) {
    const shell = (method, ...args) =>
      this.run('gdbus', ['call', '--session', '-d', 'org.gnome.Shell', '-o', '/org/gnome/Shell', '-m', method, ...args], {
        profile: this.session,
      });
    const active = () => shell('org.freedesktop.DBus.Properties.Get', 'org.gnome.Shell', 'OverviewActive').catch(() => '');
    const end = Date.now() + timeoutMs;
    while (!(await active()).includes('true')) {
      if (Date.now() > end) throw new Error(`GNOME Shell opened no overview: ${this.log('compositor')}`);
      await sleep(100);
    }
    await shell('org.freedesktop.DBus.Properties.Set', 'org.gnome.Shell', 'OverviewActive', '<false>');
    while (!(await active()).includes('false')) {
      if (Date.now() > end) throw new Error('the overview stayed open');
      await sleep(100);
    }
  }

  // A key of the machine's keyboard (the fake portal's), by its kernel code,
  // tapped.
  async tapKey(code) {
    for (const pressed of ['true', 'false']) await this.portalCall('test.FakePortal.MachineKey', [String(code), pressed]);
  }

  // The fake portal's global shortcuts sessions, oldest first.
  async shortcutSessions() {
    return [...(await this.portalCall('test.FakePortal.Sessions', ['shortcuts'])).matchAll(/'([^']+)'/g)].map((m) => m[1]);
  }

  // The desktop's shortcut `id` of `session` held for `ms` milliseconds,
  // fired again every `repeatMs` meanwhile, as a held key repeats; resolves
  // after the release.
  async holdShortcut(session, id, ms, repeatMs) {
    await this.portalCall('test.FakePortal.Hold', [session, id, String(ms / 1000), String(repeatMs / 1000)], {
      timeoutMs: ms + 10000,
    });
  }

  // `shell`: on GNOME, the whole GNOME Shell 43 (mutter inside) instead of
  // mutter alone; it needs a system bus, an empty one of its own here.
  // `fakePortal`: on GNOME, fake_portal with these options from the start,
  // instead of the real portal.
  async start({ desktop = 'KDE', shell = false, fakePortal = null, timeoutMs = 20000 } = {}) {
    this.kind = desktop;
    this.profile = await this.makeProfile();
    // The desktop's own processes keep their state apart from the program's.
    this.session = await this.makeProfile('session');
    await startBus(this, timeoutMs);

    this.socket = join(this.session.runtimeDir, 'wayland-desktop');
    if (desktop === 'KDE') {
      // The installed binary carries the file capability cap_sys_resource,
      // which an unprivileged or confined exec refuses (EPERM); a copy has none.
      const kwin = join(this.root, 'kwin_wayland');
      await copyFile('/usr/bin/kwin_wayland', kwin);
      this.spawnService(
        'compositor',
        kwin,
        ['--virtual', '--width', '1280', '--height', '720', '--no-lockscreen', '--socket', 'wayland-desktop'],
        { WAYLAND_DISPLAY: null, KWIN_COMPOSE: 'Q', QT_QPA_PLATFORM: 'offscreen' },
      );
    } else {
      const extra = { WAYLAND_DISPLAY: null };
      if (shell) {
        const system = await spawnBus(this, 'system-bus', timeoutMs);
        this.services.push(system.child);
        extra.DBUS_SYSTEM_BUS_ADDRESS = system.address;
      }
      this.spawnService(
        'compositor',
        shell ? 'gnome-shell' : 'mutter',
        ['--headless', '--wayland', '--no-x11', '--virtual-monitor', '1280x720', '--wayland-display', 'wayland-desktop'],
        extra,
      );
    }
    const end = Date.now() + timeoutMs;
    while (!existsSync(this.socket)) {
      if (Date.now() > end) throw new Error(`the compositor did not come up: ${this.log('compositor')}`);
      await sleep(25);
    }
    if (fakePortal) {
      await this.useFakePortal(fakePortal, Math.max(end - Date.now(), 0));
      return this;
    }
    this.spawnService('permission-store', '/usr/libexec/xdg-permission-store', []);
    if (desktop === 'KDE') {
      const backend = readdirSync('/usr/lib')
        .map((d) => join('/usr/lib', d, 'libexec/xdg-desktop-portal-kde'))
        .find((p) => existsSync(p));
      this.spawnService('portal-backend', backend, [], { QT_QPA_PLATFORM: 'wayland' });
    } else {
      this.spawnService('portal-backend', '/usr/libexec/xdg-desktop-portal-gnome', []);
    }
    this.spawnService('portal', '/usr/libexec/xdg-desktop-portal', ['--replace']);
    await this.portalUp(end);
    return this;
  }

  // xdg-desktop-portal ends and a new one takes its place, as when the
  // desktop restarts or updates it; its backend keeps running.
  async restartPortal(timeoutMs = 20000) {
    const { child } = this.named.get('portal') ?? {};
    await stopProcess(child);
    this.spawnService('portal', '/usr/libexec/xdg-desktop-portal', ['--replace']);
    await this.portalUp(Date.now() + timeoutMs);
  }

  // Holds the kernel key `code` for `ms` milliseconds (KWin repeats it
  // meanwhile), as a keyboard would.
  async holdKey(code, ms) {
    await this.run('/usr/bin/python3', [PORTAL_KEYS, 'hold', String(code), String(ms)], { timeoutMs: ms + 20000 });
  }
}

// Like useDesktop() of harness.mjs, for a KDE or GNOME desktop with a
// keyring.
export function usePortalDesktop(desktop, options = {}) {
  return useDesktop({ keyring: true, desktop, ...options }, PortalDesktop);
}
