// GNOME 43–47, where no portal sees the key, set up as a new user would from
// the README: its GNOME custom shortcut, made by the README's own gsettings
// commands (dconf on the desktop's bus), run by the real GNOME Shell 43 and
// gnome-settings-daemon's media keys when F9 is tapped on the machine's
// keyboard. The program native on Wayland, audio from a private PulseAudio
// microphone, the local service, a real gnome-keyring, a sign-in first.
// Typing goes through fake_portal's remote desktop in front of the shell's
// own mutter (GNOME's consent dialog cannot be answered headless).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { dictateIntoWaylandWindow, startSignedIn, stopSignedIn } from './lib/dictation.mjs';
import { e2eTest, useService } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';
import { programPath } from './lib/program.mjs';

const execFileP = promisify(execFile);
const README = join(dirname(fileURLToPath(import.meta.url)), '../../README.md');
const TOKEN = 'e2e-gnome-shell-token';
const KEY_F9 = 67; // the kernel's code; the README's snippet binds F9
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The README's GNOME commands, one shell command each.
async function readmeGnomeCommands() {
  const text = await readFile(README, 'utf8');
  const start = text.indexOf('\nGNOME (press only');
  assert.ok(start >= 0, 'the README has its GNOME snippet');
  const block = text.slice(start).split('\n\n')[1];
  const commands = block.replace(/\\\n\s*/g, '').split('\n').map((l) => l.trim());
  assert.ok(commands.length >= 4 && commands.every((c) => c.startsWith('gsettings set ')), block);
  return commands;
}

// GNOME before 48 has no global shortcuts portal.
// A monitor of the desktop's bus, up once it resolves: `done` resolves once
// GNOME Shell has answered the media keys daemon's GrabAccelerators (its
// keys, the custom shortcut among them, work from then on).
async function watchShellGrabs(desktop, timeoutMs = 30000) {
  const monitor = spawn(
    'dbus-monitor',
    ['--session', "type='method_call',interface='org.gnome.Shell',member='GrabAccelerators'", "type='method_return'"],
    { env: desktop.envFor(desktop.session), stdio: ['ignore', 'pipe', 'ignore'] },
  );
  desktop.track(monitor);
  let seen = '';
  const until = (test, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${what} within ${timeoutMs} ms:\n${seen.slice(-2000)}`)), timeoutMs);
      const check = () => {
        if (!test()) return;
        clearTimeout(timer);
        monitor.stdout.off('data', check);
        resolve();
      };
      monitor.stdout.on('data', check);
      check();
    });
  monitor.stdout.on('data', (chunk) => {
    seen += chunk;
  });
  // It becomes a monitor by giving up its own name.
  await until(() => /member=NameLost/.test(seen), 'dbus-monitor did not start');
  const call = () => seen.match(/ serial=(\d+) [^\n]*member=GrabAccelerators/)?.[1];
  const done = until(
    () => call() && new RegExp(`^method return [^\n]* reply_serial=${call()}\\b`, 'm').test(seen),
    'GNOME Shell answered no GrabAccelerators',
  ).finally(() => monitor.kill());
  return { done };
}

const desk = usePortalDesktop('GNOME', { shell: true, fakePortal: ['--shortcuts-version', '0'] });
const svc = useService();
let service;
let app;
let dictateLog; // what the desktop ran as `kalvora`

before(async () => {
  service = await svc.ready();
  const desktop = await desk.ready();
  await desktop.leaveStartupOverview();
  // The settings as GNOME keeps them: dconf, shared by the commands and
  // the media keys daemon; `kalvora` on their PATH is the program tested.
  const bin = join(desktop.root, 'bin');
  await mkdir(bin);
  dictateLog = join(desktop.root, 'dictate.log');
  await writeFile(dictateLog, '');
  await writeFile(join(bin, 'kalvora'), `#!/bin/sh\necho "$*" >> '${dictateLog}'\nexec '${programPath()}' "$@"\n`, { mode: 0o755 });
  const gnome = { GSETTINGS_BACKEND: 'dconf', PATH: `${bin}:${process.env.PATH}` };
  desktop.spawnService('dconf', '/usr/libexec/dconf-service', [], gnome);
  for (const command of await readmeGnomeCommands()) {
    await execFileP('sh', ['-c', command], { env: desktop.envFor(desktop.session, gnome), timeout: 10000 });
  }
  const grabs = await watchShellGrabs(desktop);
  desktop.spawnService('media-keys', '/usr/libexec/gsd-media-keys', [], gnome);
  await grabs.done;

  app = await startSignedIn(desktop, service, { name: 'gnome-shell-program', token: TOKEN });
});
after(() => stopSignedIn(app));

e2eTest(desk, "the README's GNOME custom shortcut: F9 tapped, then again after speaking, is one dictation typed exactly", async (ctx) => {
  const log = await app.program.stderr();
  const hotkey = log.split('\n').filter((l) => l.startsWith('[hotkey]'));
  assert.equal(hotkey.length, 1, log);
  assert.match(hotkey[0], /^\[hotkey\] no backend can see the key.*kalvora --dictate toggle/);
  // A toggle within 0.8 s of the one before is taken for auto-repeat: the
  // second tap comes once the recording runs and the user has spoken (the
  // desktop starts each command anew, which takes its time on a loaded
  // machine).
  const hold = async () => {
    const before = (await app.events.read()).length;
    await ctx.desktop.tapKey(KEY_F9);
    const [first] = (await app.events.waitFor(before + 1, 20000)).slice(before);
    assert.equal(first?.name, 'hotkey-press');
    await sleep(1500);
    await ctx.desktop.tapKey(KEY_F9);
  };
  const text = 'Hello from GNOME 43, by its own shortcut!\nsecond line';
  await dictateIntoWaylandWindow(ctx.desktop, app, service, { text, hold });
  assert.deepEqual((await readFile(dictateLog, 'utf8')).split('\n'), ['--dictate toggle', '--dictate toggle', '']);
});
