// The AppImage that scripts/package makes, read by libappimage (a reader that
// is not ours), unpacked, and run: over FUSE as root, and unpacked into a
// temporary folder as a normal user who cannot use FUSE.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, chown, copyFile, mkdir, mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { e2eTest, useDesktop } from '../e2e/lib/harness.mjs';
import { stopProcess } from '../e2e/lib/desktop.mjs';
import { APP_ID } from '../e2e/lib/service.mjs';
import { findWindows, poll } from '../e2e/lib/x11.mjs';
import { BUILD, ROOT, VERSION, built, descendantsNamed, environOf, execFileP, mounts, treeOf } from './lib.mjs';

const desk = useDesktop();
const NAME = `Kalvora-${VERSION}-x86_64.AppImage`;
const RUNTIME = join(BUILD, 'appimage', 'packaging', 'appimage_runtime');
const APPDIR = join(BUILD, 'appimage', 'AppDir');

async function checker() {
  const bin = join(BUILD, 'appimage_check');
  const { stdout } = await execFileP('pkg-config', ['--cflags', '--libs', 'libappimage']);
  await execFileP('gcc', ['-o', bin, join(ROOT, 'tests/packages/appimage_check.c'), ...stdout.trim().split(/\s+/)]);
  return bin;
}

// A copy of the AppImage in a folder of its own (with a space in its name),
// and a temporary folder the runtime is told to use, both for `uid`.
async function placed(uid = 0) {
  const dir = await mkdtemp(join(tmpdir(), 'kalvora-appimage-'));
  await chmod(dir, 0o755);
  const apps = join(dir, 'My Apps');
  const tmp = join(dir, 'tmp');
  const home = join(dir, 'home');
  for (const d of [apps, tmp, home]) {
    await mkdir(d);
    await chown(d, uid, uid);
  }
  const appimage = join(apps, NAME);
  await copyFile(built(NAME), appimage);
  await chmod(appimage, 0o755);
  return { dir, appimage, tmp, home };
}

const leftovers = async (tmp) => (await readdir(tmp)).filter((n) => /^(\.mount_|appimage_extracted_)/.test(n));
const ourMounts = async (where) => (await mounts()).filter((l) => l.includes(where));

e2eTest(desk, 'libappimage reads type 2 with the payload where the runtime ends; magic and .upd_info in place', async () => {
  const appimage = built(NAME);
  const { stdout } = await execFileP(await checker(), [appimage]);
  const lines = stdout.trim().split('\n');
  const runtimeSize = (await stat(RUNTIME)).size;
  assert.equal(lines[0], 'type 2');
  assert.equal(lines[1], `offset ${runtimeSize}`);
  assert.equal((await execFileP(appimage, ['--appimage-offset'])).stdout, `${runtimeSize}\n`);
  const head = Buffer.alloc(11);
  const fh = await (await import('node:fs/promises')).open(appimage);
  await fh.read(head, 0, 11, 0);
  await fh.close();
  assert.deepEqual([...head.subarray(8, 11)], [0x41, 0x49, 0x02]);
  const sections = (await execFileP('readelf', ['-S', '-W', RUNTIME])).stdout;
  assert.match(sections, /\.upd_info\s+PROGBITS\s+\S+\s+\S+\s+000400 /);
  // libappimage lists the same entries as the AppDir it was made from.
  // It names a folder once for itself and once for its contents.
  const listed = [...new Set(lines.filter((l) => l.startsWith("file ")).map((l) => l.slice(5)))].sort();
  assert.deepEqual(listed, (await treeOf(APPDIR)).map(([p]) => p).sort());
});

e2eTest(desk, '--appimage-extract gives the AppDir back exactly, and a pattern only what matches', async (ctx, t) => {
  const { dir, appimage } = await placed();
  t.after(() => rm(dir, { recursive: true, force: true }));
  for (const [what, args, expected] of [
    ['all', [], await treeOf(APPDIR)],
    [
      'desktop entries',
      ['*.desktop'],
      (await treeOf(APPDIR)).filter(([p, type]) => p.endsWith('.desktop') || (type === 'dir' && `usr/share/applications`.startsWith(p))),
    ],
  ]) {
    const cwd = await mkdtemp(join(dir, 'x-'));
    await execFileP(appimage, ['--appimage-extract', ...args], { cwd });
    assert.deepEqual(await treeOf(join(cwd, 'squashfs-root')), expected, what);
  }
});

e2eTest(desk, 'over FUSE as root: the window maps, APPIMAGE, the scheme handler and the autostart entry name the file; nothing is left after', async (ctx, t) => {
  const { dir, appimage, tmp } = await placed();
  t.after(() => rm(dir, { recursive: true, force: true }));
  const env = { TMPDIR: tmp };
  const program = await ctx.start({ bin: appimage, automation: false, env });
  const [win] = await poll(() => findWindows(ctx.desktop, 'Kalvora'), (ws) => ws.length === 1 && ws[0].mapped, {
    timeoutMs: 20000,
  });
  assert.ok(win.mapped);
  // AppRun is a link to the "kalvora" command, which becomes the program
  // (usr/libexec/kalvora/kalvora), and that names the process.
  const [kalvora] = await descendantsNamed(program.pid, 'kalvora');
  assert.ok(kalvora, 'the program runs under the runtime');
  const seen = await environOf(kalvora.pid);
  assert.equal(seen.APPIMAGE, appimage);
  assert.match(seen.APPDIR, new RegExp(`^${tmp}/\\.mount_`));
  assert.equal((await ourMounts(seen.APPDIR)).length, 1, 'mounted while it runs');
  assert.equal(
    (await descendantsNamed(kalvora.pid, 'WebKitWebProces')).length +
      (await descendantsNamed(kalvora.pid, 'WebKitNetworkPr')).length,
    2,
    'both WebKit helpers run',
  );

  const handler = await readFile(join(ctx.profile.dataHome, 'applications', `${APP_ID}.desktop`), 'utf8');
  assert.match(handler, new RegExp(`^Exec="${appimage.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %u$`, 'm'));
  const on = await execFileP(appimage, ['--autostart', 'on'], { env: { ...ctx.desktop.envFor(ctx.profile), ...env } });
  assert.match(on.stdout, /starts at login/);
  const autostart = await readFile(join(ctx.profile.configHome, 'autostart', `${APP_ID}.desktop`), 'utf8');
  assert.match(autostart, /^Exec="[^"]*My Apps\/Kalvora-[^"]*\.AppImage" "--hidden"$/m);
  assert.doesNotMatch(autostart, /\.mount_/);

  await program.stop();
  assert.deepEqual(await ourMounts(seen.APPDIR), [], 'unmounted');
  assert.deepEqual(await leftovers(tmp), [], 'no folder left');
});

// A key binding that names the AppImage runs it at every press and release.
// The kalvora command in the image answers a --dictate on its own, and the
// runtime runs it from the image without mounting anything: with a TMPDIR
// that does not exist, no mount point could be made, so every answer below
// that is not the runtime's own failure came from the unmounted command.
e2eTest(desk, "a key binding's --dictate through the AppImage is answered without mounting the image", async (ctx, t) => {
  const { dir, appimage, tmp } = await placed();
  t.after(() => rm(dir, { recursive: true, force: true }));
  const env = { ...ctx.desktop.envFor(ctx.profile), TMPDIR: tmp };
  const noMount = { ...env, TMPDIR: join(dir, 'no such folder') };
  const outcome = (file, args, runEnv) =>
    execFileP(file, args, { env: runEnv }).then(
      ({ stdout, stderr }) => ({ status: 0, stdout, stderr }),
      (e) => ({ status: e.code, stdout: e.stdout, stderr: e.stderr }),
    );
  const run = (args, runEnv) => outcome(appimage, args, runEnv);
  const notRunning = 'kalvora: Kalvora is not running; --dictate reaches a running Kalvora\n';
  const cases = [
    ['no program running', ['--dictate', 'start'], { status: 1, stdout: '', stderr: notRunning }],
    ['the other form', ['--dictate=stop'], { status: 1, stdout: '', stderr: notRunning }],
    ['a mistyped verb', ['--dictate', 'maybe'], { status: 1, stdout: '', stderr: 'kalvora: --dictate takes start, stop or toggle\n' }],
  ];
  for (const [how, args, expected] of cases) assert.deepEqual(await run(args, noMount), expected, how);

  // With the program running from the same AppImage (mounted, as a start
  // from the menu is), the press and the release reach it.
  const program = await ctx.start({ bin: appimage, automation: false, env: { TMPDIR: tmp } });
  await poll(() => findWindows(ctx.desktop, 'Kalvora'), (ws) => ws.length === 1 && ws[0].mapped, { timeoutMs: 20000 });
  for (const verb of ['start', 'stop', 'toggle']) {
    assert.deepEqual(await run(['--dictate', verb], noMount), { status: 0, stdout: '', stderr: '' }, verb);
  }

  // What the command cannot answer itself it hands back to the runtime,
  // which mounts the image for it: with no session bus to reach, the
  // program says why, as the same command does when run from the unpacked
  // tree.
  const noBus = { ...env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}` };
  const handedBack = await run(['--dictate', 'start'], noBus);
  const unpacked = await outcome(join(APPDIR, 'usr', 'bin', 'kalvora'), ['--dictate', 'start'], noBus);
  assert.notEqual(unpacked.status, 0, unpacked.stderr);
  assert.deepEqual(handedBack, unpacked);
  assert.match(handedBack.stderr, /session bus/);

  await program.stop();
  assert.deepEqual(await leftovers(tmp), [], 'no folder left');
  assert.deepEqual(await ourMounts(tmp), [], 'nothing mounted');
});

e2eTest(desk, 'a normal user without FUSE is told of the extract option, and extract-and-run starts it and leaves nothing', async (ctx, t) => {
  const { uid, gid } = await idOf('nobody');
  const { dir, appimage, tmp, home } = await placed(uid);
  t.after(() => rm(dir, { recursive: true, force: true }));
  // no_new_privs: fusermount3's set-user-id does not apply, so FUSE cannot
  // be mounted, as on a system without it.
  const asUser = (args, env) =>
    spawn('setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--no-new-privs', '--', ...args], {
      env: { PATH: process.env.PATH, HOME: home, TMPDIR: tmp, DISPLAY: ctx.desktop.display, LANG: 'C.UTF-8', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
  const ended = (child) =>
    new Promise((r) => {
      const err = [];
      child.stderr.on('data', (d) => err.push(d));
      child.once('close', (status) => r({ status, stderr: Buffer.concat(err).toString() }));
    });

  const refused = await ended(ctx.desktop.track(asUser([appimage])));
  assert.equal(refused.status, 127, refused.stderr);
  assert.match(refused.stderr, /cannot mount the AppImage with FUSE\. Run it with --appimage-extract-and-run/);
  assert.deepEqual(await leftovers(tmp), []);

  for (const [how, args, env] of [
    ['the option', ['--appimage-extract-and-run'], {}],
    ['the environment', [], { APPIMAGE_EXTRACT_AND_RUN: '1' }],
  ]) {
    const child = ctx.desktop.track(asUser(['dbus-run-session', '--', appimage, ...args], env), { group: true });
    const done = ended(child);
    const [win] = await poll(() => findWindows(ctx.desktop, 'Kalvora'), (ws) => ws.length === 1 && ws[0].mapped, {
      timeoutMs: 20000,
    });
    assert.ok(win.mapped, how);
    const [kalvora] = await descendantsNamed(child.pid, 'kalvora');
    const seen = await environOf(kalvora.pid);
    assert.equal(seen.APPIMAGE, appimage, how);
    assert.match(seen.APPDIR, new RegExp(`^${tmp}/appimage_extracted_`), how);
    // Ended as a session ends it: the runtime passes the signal on, and
    // clears its folder once the program has gone.
    process.kill(kalvora.ppid, 'SIGTERM');
    await poll(() => existsSync(`/proc/${kalvora.ppid}`), (alive) => !alive);
    assert.deepEqual(await leftovers(tmp), [], `${how}: no folder left`);
    await stopProcess(child, { group: true });
    await done;
    await poll(() => findWindows(ctx.desktop, 'Kalvora'), (ws) => ws.length === 0);
  }
});

async function idOf(user) {
  const [uid, gid] = await Promise.all(['-u', '-g'].map(async (f) => Number((await execFileP('id', [f, user])).stdout)));
  return { uid, gid };
}
