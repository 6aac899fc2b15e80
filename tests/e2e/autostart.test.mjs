// Starting at login: `--autostart on|off` writes and removes the XDG autostart
// entry, whose command the desktop runs as it would at login; `--hidden`
// starts with the tray and no window, which the tray or a second launch opens.
import assert from 'node:assert/strict';
import { access, chmod, mkdir, readFile, realpath, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { e2eTest, useDesktop } from './lib/harness.mjs';
import { ownAppDir, programPath, runOnce } from './lib/program.mjs';
import { APP_ID } from './lib/service.mjs';
import { startTrayHost } from './lib/tray.mjs';
import { findWindows, poll, requestClose } from './lib/x11.mjs';

const desk = useDesktop();

// A window that was never shown may not exist on the X server at all.
const shown = async (ctx) => (await findWindows(ctx.desktop, 'Kalvora')).filter((w) => w.mapped);
const untilShown = (ctx) => poll(() => shown(ctx), (ws) => ws.length === 1);
const untilHidden = (ctx) => poll(() => shown(ctx), (ws) => ws.length === 0);

e2eTest(desk, '--hidden starts in the tray; a start at login leaves it there, a second launch or the tray opens it', async (ctx, t) => {
  const host = await startTrayHost(ctx.desktop);
  t.after(() => host.stop());
  const app = await ctx.launch({ args: ['--hidden'] });
  const item = await host.waitForItem();
  assert.deepEqual(await shown(ctx), [], 'no window at start');

  // The login's own start, reaching the running copy: still hidden.
  const login = await app.program.launchAgain(['--hidden']);
  assert.equal(login.status, 0, login.stderr);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await shown(ctx), [], 'a second --hidden start shows nothing');

  const again = await app.program.launchAgain([]);
  assert.equal(again.status, 0, again.stderr);
  const [win] = await untilShown(ctx);
  assert.ok(win, 'a second launch shows it');

  // Hidden once more by a close request, the tray's click shows it too.
  await requestClose(ctx.desktop, win.id);
  assert.deepEqual(await untilHidden(ctx), [], 'closed to the tray');
  const activated = await host.call(item, {
    interface: 'org.kde.StatusNotifierItem',
    method: 'Activate',
    signature: 'ii',
    args: [10, 10],
  });
  assert.equal(activated.ok, true, JSON.stringify(activated));
  assert.equal((await untilShown(ctx)).length, 1, 'the tray shows it');
});

e2eTest(desk, '--autostart on names the AppImage the program runs from, and the desktop starts it hidden; off removes it', async (ctx) => {
  const dir = join(ctx.profile.home, 'My Apps');
  await mkdir(dir, { recursive: true });
  const appimage = join(dir, 'Kalvora "x".AppImage');
  const record = join(ctx.profile.home, 'autostart-ran.txt');
  await writeFile(appimage, `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${record}'\n`);
  await chmod(appimage, 0o755);
  // As the runtime sets them: the image's folder holds the program's own file.
  const env = ctx.desktop.envFor(ctx.profile, { APPIMAGE: appimage, APPDIR: ownAppDir() });
  const entry = join(ctx.profile.configHome, 'autostart', `${APP_ID}.desktop`);

  const on = await runOnce(ctx.desktop, programPath(), ['--autostart', 'on'], { env });
  assert.equal(on.status, 0, on.stderr);
  assert.match(await readFile(entry, 'utf8'), /^Type=Application$/m);
  // Started the way a session starts its autostart entries: through GIO.
  const launched = await runOnce(ctx.desktop, 'gio', ['launch', entry], { env: ctx.desktop.envFor(ctx.profile) });
  assert.equal(launched.status, 0, launched.stderr);
  const ran = await poll(() => readFile(record, 'utf8').catch(() => ''), (text) => text.length > 0);
  assert.deepEqual(ran.split('\n').filter(Boolean), [appimage, '--hidden']);

  for (const round of ['off', 'off again']) {
    const off = await runOnce(ctx.desktop, programPath(), ['--autostart', 'off'], { env });
    assert.equal(off.status, 0, `${round}: ${off.stderr}`);
    await assert.rejects(access(entry), { code: 'ENOENT' }, round);
  }
  const wrong = await runOnce(ctx.desktop, programPath(), ['--autostart', 'maybe'], { env });
  assert.deepEqual([wrong.status, wrong.stderr.trim()], [2, 'kalvora: --autostart takes on or off']);
});

e2eTest(desk, '--autostart on outside an AppImage names the kalvora command, not the program it starts', async (ctx) => {
  // The program itself lives in libexec/kalvora; an entry naming that file
  // would pass the command by, and break when a package moves it. Run from a
  // terminal that is itself an AppImage, the program inherits that one's
  // APPIMAGE, APPDIR and ARGV0, which name another program.
  const other = join(ctx.profile.home, 'Terminal.AppImage');
  const otherProgram = '#!/bin/sh\necho another program\n';
  await writeFile(other, otherProgram);
  await chmod(other, 0o755);
  const mount = join(ctx.profile.home, '.mount_terminal');
  await mkdir(join(mount, 'usr', 'bin'), { recursive: true });
  const command = await realpath(programPath());
  assert.match(command, /\/bin\/kalvora$/);
  const cases = [
    ['no AppImage', { APPIMAGE: null, APPDIR: null, ARGV0: null }],
    ['an AppImage it was started from', { APPIMAGE: other, APPDIR: mount, ARGV0: other }],
    ['an APPIMAGE without its folder', { APPIMAGE: other, APPDIR: null, ARGV0: null }],
  ];
  for (const [how, vars] of cases) {
    const env = ctx.desktop.envFor(ctx.profile, vars);
    const on = await runOnce(ctx.desktop, programPath(), ['--autostart', 'on'], { env });
    assert.equal(on.status, 0, `${how}: ${on.stderr}`);
    const entry = await readFile(join(ctx.profile.configHome, 'autostart', `${APP_ID}.desktop`), 'utf8');
    assert.equal(entry.match(/^Exec=(.*)$/m)?.[1], `"${command}" "--hidden"`, how);
  }
  assert.equal(await readFile(other, 'utf8'), otherProgram);
});
