// The self-update in the real program: the local Kalvora service offers a
// signed v0.2.0, the banner offers it, one click downloads it, checks its
// signature, puts it in place of the stand-in AppImage that APPIMAGE names
// (APPDIR, the image's folder, holds the program's own file, as when it runs
// from an AppImage) and starts it. The stand-in new version records that it ran, with its
// arguments. The service's fixed port is held by useService() meanwhile.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { ownAppDir } from './lib/program.mjs';
import { APP_ID } from './lib/service.mjs';
import { findWindows, poll } from './lib/x11.mjs';

const desk = useDesktop();
const svc = useService();

const OLD_PROGRAM = '#!/bin/sh\necho "the old stand-in must not run" >&2\nexit 7\n';
// The new version: writes its own path and its arguments, one a line, and ends.
const newProgram = (record) => `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${record}'\n`;

const BANNER = `return (() => {
  const b = document.querySelector('main.app > .update-banner:first-child');
  const button = b?.querySelector('button.btn-update');
  return b ? { text: b.querySelector('span')?.textContent, button: button?.textContent, disabled: button?.getAttribute('aria-disabled') === 'true' } : null;
})();`;

async function standIn(ctx) {
  const dir = join(ctx.profile.home, 'Applications');
  await mkdir(dir, { recursive: true });
  const appimage = join(dir, 'Kalvora.AppImage');
  await writeFile(appimage, OLD_PROGRAM);
  await chmod(appimage, 0o750);
  return { dir, appimage, record: join(ctx.profile.home, 'new-version-ran.txt') };
}

async function waitForFile(path, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await readFile(path, 'utf8');
    } catch {
      if (Date.now() > end) throw new Error(`${path} did not appear within ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

const headerValues = (request, name) =>
  request.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);

e2eTest(desk, 'the banner offers v0.2.0; one click installs it over the AppImage and starts it', async (ctx) => {
  const service = await svc.ready();
  await service.reset();
  const { dir, appimage, record } = await standIn(ctx);
  const program = newProgram(record);
  await service.control('POST', 'offer-update', {
    version: '0.2.0',
    name: 'Kalvora-0.2.0.AppImage',
    bodyBase64: Buffer.from(program).toString('base64'),
  });

  const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, APPIMAGE: appimage, APPDIR: ownAppDir() } });
  await app.session.waitFor(`${BANNER.replace('return ', 'const b = ')}; return b?.text === 'v0.2.0 available';`);
  assert.deepEqual(await app.session.execute(BANNER), { text: 'v0.2.0 available', button: 'Update', disabled: false });

  // The kalvora links reach the program through its AppImage, not through a
  // file inside the AppImage's mount.
  const entry = await readFile(join(ctx.profile.dataHome, 'applications', `${APP_ID}.desktop`), 'utf8');
  assert.match(entry, new RegExp(`^Exec="${appimage.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %u$`, 'm'));

  await app.session.click('.btn-update');
  assert.deepEqual(await app.program.waitExit(30000), { status: 0, signal: null });

  // The new version is in place, keeps the old permission bits and was
  // started with the program's own arguments.
  assert.deepEqual((await waitForFile(record)).split('\n'), [appimage, '--automation', '']);
  assert.equal(await readFile(appimage, 'utf8'), program);
  assert.equal((await stat(appimage)).mode & 0o777, 0o750);
  assert.deepEqual(await readdir(dir), ['Kalvora.AppImage']);

  const requests = (await service.requests()).filter((r) => r.path.startsWith('/api/update/') || r.path.startsWith('/updates/'));
  assert.deepEqual(
    requests.map((r) => [r.method, r.path, r.query]),
    [
      ['GET', '/api/update/check', '?current_version=0.1.0&target=linux&arch=x86_64'],
      ['GET', '/updates/Kalvora-0.2.0.AppImage', ''],
    ],
  );
  assert.deepEqual(headerValues(requests[0], 'accept'), ['application/json']);
  assert.deepEqual(headerValues(requests[1], 'accept'), ['application/octet-stream']);
  for (const r of requests) {
    assert.deepEqual(headerValues(r, 'user-agent'), ['kalvora-updater/1.0.0']);
    assert.deepEqual(headerValues(r, 'authorization'), []);
  }
});

// A file the service stores and signs, naming `version` as a release does.
const signedFile = (service, name, version, text) =>
  service.control('POST', 'update-file', { name, version, bodyBase64: Buffer.from(text).toString('base64') });

// Each offer is refused before anything is written; the program goes on.
const refusedOffers = [
  {
    name: 'a download whose signature does not match',
    async offer(service, record) {
      const offered = await signedFile(service, 'Kalvora-0.2.0.AppImage', '0.2.0', newProgram(record));
      const other = await signedFile(service, 'other', '0.2.0', 'other');
      return { version: 'v0.2.0', url: offered.url, signature: other.signature };
    },
    error: 'verify update: the update file does not match its signature',
    // The page's download and the one asked for again below.
    downloads: 2,
  },
  {
    // A changed answer offering an older, genuinely signed release as new.
    name: 'an old release offered as v9.9.9',
    async offer(service, record) {
      const old = await signedFile(service, 'Kalvora-0.2.0.AppImage', '0.1.0', newProgram(record));
      return { version: 'v9.9.9', url: old.url, signature: old.signature };
    },
    error: 'verify update: the file is signed as version 0.1.0, not the offered 9.9.9',
    downloads: 0,
  },
];

for (const refused of refusedOffers) {
  e2eTest(desk, `${refused.name} leaves the AppImage untouched and the button disabled`, async (ctx) => {
    const service = await svc.ready();
    await service.reset();
    const { dir, appimage, record } = await standIn(ctx);
    const answer = await refused.offer(service, record);
    await service.script({ path: '/api/update/check', body: answer });
    const before = await stat(appimage);
    const shown = `v${answer.version.replace(/^v/, '')} available`;

    const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, APPIMAGE: appimage, APPDIR: ownAppDir() } });
    await app.session.waitFor(`${BANNER.replace('return ', 'const b = ')}; return b?.text === ${JSON.stringify(shown)};`);
    await app.session.click('.btn-update');
    // The same install asked for again tells how the page's ended: refused
    // while it runs, then refused for its signature (the offer's id is 1, the
    // first of this process).
    let again;
    for (const end = Date.now() + 20000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      again = await app.session.call('plugin:updater|download_and_install', { rid: 1 });
      if (!/already/.test(again.error ?? '')) break;
    }
    assert.deepEqual(again, { ok: false, error: refused.error, errorType: 'string' });
    assert.deepEqual(await app.session.execute(BANNER), { text: shown, button: 'Updating…', disabled: true });
    assert.ok(app.program.running, 'the program goes on');
    const after = await stat(appimage);
    assert.deepEqual([after.ino, after.mtimeMs], [before.ino, before.mtimeMs]);
    assert.equal(await readFile(appimage, 'utf8'), OLD_PROGRAM);
    assert.deepEqual(await readdir(dir), ['Kalvora.AppImage']);
    const downloads = (await service.requests()).filter((r) => r.path === '/updates/Kalvora-0.2.0.AppImage');
    assert.equal(downloads.length, refused.downloads);
  });
}

// A terminal or an editor that is itself an AppImage hands its own APPIMAGE,
// APPDIR and ARGV0 to what is started from it.
e2eTest(desk, 'an APPIMAGE inherited from another AppImage is not ours: no banner, that file untouched, and the browser and the restart do not get it', async (ctx) => {
  const service = await svc.ready();
  await service.reset();
  const { dir, appimage: other, record } = await standIn(ctx);
  const mount = join(ctx.profile.home, '.mount_other');
  await mkdir(join(mount, 'usr', 'bin'), { recursive: true });
  const inherited = { APPIMAGE: other, APPDIR: mount, ARGV0: other };
  await service.control('POST', 'offer-update', {
    version: '0.2.0',
    name: 'Kalvora-0.2.0.AppImage',
    bodyBase64: Buffer.from(newProgram(record)).toString('base64'),
  });
  const before = await stat(other);
  const browser = await ctx.desktop.installFakeBrowser(ctx.profile);

  const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile, ...inherited } });
  const told = await poll(() => app.program.stderr(), (text) => /\[updater\] .*0\.2\.0 is available/.test(text), {
    timeoutMs: 20000,
  });
  assert.match(told, /this copy does not install it itself: it does not run from an AppImage/);
  assert.equal(await app.session.execute(BANNER), null);
  const downloads = (await service.requests()).filter((r) => r.path.startsWith('/updates/'));
  assert.deepEqual(downloads, []);

  const opened = await app.session.call('plugin:opener|open_url', { url: 'https://example.org/help' });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  assert.deepEqual(await browser.waitForOpened(1, 15000), ['https://example.org/help']);
  const browserEnv = await browser.environment();
  assert.deepEqual(['APPIMAGE', 'APPDIR', 'ARGV0'].filter((v) => v in browserEnv), [], 'the browser');

  await app.session.call('plugin:process|restart').catch(() => {});
  assert.deepEqual(await app.program.waitExit(15000), { status: 0, signal: null });
  const windows = await poll(
    () => findWindows(ctx.desktop, 'Kalvora'),
    (ws) => ws.length === 1 && ws[0].mapped,
    { timeoutMs: 15000 },
  );
  assert.equal(windows.length, 1, 'the program itself started again, not the other AppImage');
  const pid = Number((await ctx.desktop.run('xprop', ['-id', windows[0].id, '_NET_WM_PID'])).match(/= (\d+)/)?.[1]);
  assert.ok(pid > 0);
  const restartedEnv = (await readFile(`/proc/${pid}/environ`, 'utf8')).split('\0').map((e) => e.split('=')[0]);
  assert.deepEqual(['APPIMAGE', 'APPDIR', 'ARGV0'].filter((v) => restartedEnv.includes(v)), [], 'the restarted program');
  process.kill(pid, 'SIGTERM');

  const after = await stat(other);
  assert.deepEqual([after.ino, after.mtimeMs, after.mode], [before.ino, before.mtimeMs, before.mode]);
  assert.equal(await readFile(other, 'utf8'), OLD_PROGRAM);
  assert.deepEqual(await readdir(dir), ['Kalvora.AppImage']);
});

e2eTest(desk, "restart without an AppImage starts the program's own file again, as the running instance", async (ctx) => {
  const app = await ctx.launch();
  const first = app.program.pid;
  // The call is not answered: the process ends under it.
  await app.session.call('plugin:process|restart').catch(() => {});
  assert.deepEqual(await app.program.waitExit(15000), { status: 0, signal: null });

  // A new process shows the window: it took the single-instance name rather
  // than handing its arguments to the one that was ending.
  const pidOf = async (w) =>
    Number((await ctx.desktop.run('xprop', ['-id', w.id, '_NET_WM_PID']).catch(() => '')).match(/= (\d+)/)?.[1]);
  const windows = await poll(
    async () => Promise.all((await findWindows(ctx.desktop, 'Kalvora')).map(async (w) => ({ ...w, pid: await pidOf(w) }))),
    (ws) => ws.length === 1 && ws[0].mapped && ws[0].pid > 0,
    { timeoutMs: 15000 },
  );
  assert.equal(windows.length, 1, JSON.stringify(windows));
  const second = windows[0].pid;
  assert.notEqual(second, first);
  assert.equal((await readFile(`/proc/${second}/cmdline`, 'utf8')).split('\0')[1], '--automation');
  // And a later launch finds it.
  const again = await app.program.launchAgain([]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal((await findWindows(ctx.desktop, 'Kalvora')).length, 1);
  process.kill(second, 'SIGTERM');
});
