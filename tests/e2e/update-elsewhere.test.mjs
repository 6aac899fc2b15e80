// A copy that cannot replace its own file (a build tree here, as a Debian
// package install is) offers no update in the page, whose button could never
// finish, and says once in its log that a newer version exists and how such a
// copy is updated. The service's fixed port is held by useService() meanwhile.
import assert from 'node:assert/strict';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { poll } from './lib/x11.mjs';

const desk = useDesktop();
const svc = useService();

const LINE =
  '[updater] Kalvora 0.2.0 is available; this copy does not install it itself: it does not run from an AppImage; ' +
  'install the new version the way this copy was installed';

e2eTest(desk, 'not an AppImage: no banner for a newer version, and one log line for it however often it checks', async (ctx) => {
  const service = await svc.ready();
  await service.reset();
  await service.control('POST', 'offer-update', {
    version: '0.2.0',
    name: 'Kalvora-0.2.0.AppImage',
    bodyBase64: Buffer.from('#!/bin/sh\n').toString('base64'),
  });
  const app = await ctx.launch({ env: { SSL_CERT_FILE: service.caFile } });
  const logged = async () => (await app.program.stderr()).split('\n').filter((l) => l.startsWith('[updater]'));

  // The page's own check has been answered once the line is there.
  assert.deepEqual(await poll(logged, (lines) => lines.length > 0, { timeoutMs: 15000 }), [LINE]);
  assert.equal(await app.session.execute("return document.querySelector('.update-banner') === null;"), true);
  // Asked again, it answers that there is nothing to install, and says no more.
  assert.deepEqual(await app.session.call('plugin:updater|check'), { ok: true, value: null });
  assert.deepEqual(await logged(), [LINE]);
  const checks = (await service.requests()).filter((r) => r.path === '/api/update/check');
  assert.equal(checks.length, 2);
});
