// The self-update on real AppImages: this tree's AppImage at its own version
// runs over FUSE; the local service offers the 0.2.0 AppImage that the same
// command made and signed with the test key (scripts/test --packages builds
// it). A program killed while it downloads leaves the old AppImage whole and
// working; the next click installs the new one, the program restarts from it
// and reports 0.2.0 to the service.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmod, copyFile, mkdir, readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { e2eTest, useDesktop, useService } from '../e2e/lib/harness.mjs';
import { poll } from '../e2e/lib/x11.mjs';
import { SERVICE } from '../e2e/lib/service.mjs';
import { DIST, VERSION, built, descendantsNamed, environOf, execFileP } from './lib.mjs';

const desk = useDesktop();
const svc = useService();

const NEW = 'Kalvora-0.2.0-x86_64.AppImage';
const BANNER_SAYS = (text) =>
  `return document.querySelector('main.app > .update-banner:first-child span')?.textContent === ${JSON.stringify(text)};`;
const sha256 = async (path) => createHash('sha256').update(await readFile(path)).digest('hex');

e2eTest(desk, 'a killed download leaves the old AppImage whole; the next click installs 0.2.0, which restarts and reports it', async (ctx) => {
  const service = await svc.ready();
  await service.reset();
  const newBytes = await readFile(join(DIST, 'update', NEW));
  const answer = JSON.parse(await readFile(join(DIST, 'update', 'update.json'), 'utf8'));
  const signature = Buffer.from(answer.platforms['linux-x86_64-appimage'].signature, 'base64').toString();
  assert.match(signature, /^trusted comment: (.* )?version:0\.2\.0( |$)/m, 'the signed comment names the version');
  assert.equal(answer.platforms['linux-x86_64-appimage'].url, `${SERVICE}/updates/${NEW}`);

  const dir = join(ctx.profile.home, 'Applications');
  await mkdir(dir, { recursive: true });
  const appimage = join(dir, 'Kalvora.AppImage');
  await copyFile(built(`Kalvora-${VERSION}-x86_64.AppImage`), appimage);
  await chmod(appimage, 0o755);
  const old = await sha256(appimage);
  const env = { SSL_CERT_FILE: service.caFile, TMPDIR: join(ctx.profile.home) };
  // Two checks offer it; the download first never ends, then comes whole.
  await service.script([
    { path: '/api/update/check', body: answer },
    { path: '/api/update/check', body: answer },
    { path: `/updates/${NEW}`, contentType: 'application/octet-stream', endlessBody: true },
    { path: `/updates/${NEW}`, contentType: 'application/octet-stream', bodyBase64: newBytes.toString('base64') },
  ]);
  const downloads = async () => (await service.requests()).filter((r) => r.path === `/updates/${NEW}`).length;

  const first = await ctx.launch({ bin: appimage, env });
  await first.session.waitFor(BANNER_SAYS('v0.2.0 available'));
  await first.session.click('.btn-update');
  await poll(downloads, (n) => n === 1);
  const [program] = await descendantsNamed(first.program.pid, 'kalvora');
  process.kill(program.pid, 'SIGKILL');
  await first.program.waitExit(15000);
  assert.equal(await sha256(appimage), old, 'the old AppImage is whole');
  assert.deepEqual(await readdir(dir), ['Kalvora.AppImage']);

  const second = await ctx.launch({ bin: appimage, env });
  await second.session.waitFor(BANNER_SAYS('v0.2.0 available'));
  await second.session.click('.btn-update');
  // The old runtime ends with the program it ran; the restarted one is the
  // new AppImage, which asks the service again with its own version.
  assert.deepEqual(await second.program.waitExit(60000), { status: 0, signal: null });
  assert.equal(await sha256(appimage), createHash('sha256').update(newBytes).digest('hex'));
  const checks = await poll(
    async () => (await service.requests()).filter((r) => r.path === '/api/update/check').map((r) => r.query),
    (qs) => qs.length === 3,
    { timeoutMs: 30000 },
  );
  assert.deepEqual(checks, [
    `?current_version=${VERSION}&target=linux&arch=x86_64`,
    `?current_version=${VERSION}&target=linux&arch=x86_64`,
    '?current_version=0.2.0&target=linux&arch=x86_64',
  ]);
  assert.equal(await downloads(), 2);
  // The program now running is the one the installed AppImage started.
  const fromIt = async () => {
    const { stdout } = await execFileP('ps', ['-e', '-o', 'pid=,comm=']);
    const pids = stdout.split('\n').filter((l) => /\skalvora$/.test(l)).map((l) => Number(l.trim().split(/\s+/)[0]));
    const seen = await Promise.all(pids.map((pid) => environOf(pid).then((e) => ({ pid, e })).catch(() => null)));
    return seen.filter((x) => x && x.e.APPIMAGE === appimage).map((x) => x.pid);
  };
  const running = await poll(fromIt, (pids) => pids.length === 1);
  assert.equal(running.length, 1);
  // Its runtime unmounts once it has gone.
  process.kill(running[0], 'SIGTERM');
  await poll(fromIt, (pids) => pids.length === 0);
}, { timeout: 240000 });
