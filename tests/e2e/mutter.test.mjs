// The program on GNOME before 48, end to end: mutter 43 headless with the
// real GNOME portal and no X server. GNOME offers no global shortcuts portal
// there; the log says so and why each next key backend could not serve, and
// what the user can do; typing goes to the remote desktop portal.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { PAGE_READY, e2eTest } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';
import { startProgram } from './lib/program.mjs';
import { startDriver } from './lib/webdriver.mjs';

const desk = usePortalDesktop('GNOME');
let app;

before(async () => {
  const desktop = await desk.ready();
  const program = await startProgram(desktop, { name: 'mutter-program' });
  const driver = await startDriver(desktop, program);
  const session = await driver.newSession(program);
  app = { program, driver, session };
  await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
});
after(async () => {
  await app?.session.close().catch(() => {});
  await app?.driver.stop();
  await app?.program.stop();
});

e2eTest(desk, 'GNOME 43 has no global shortcuts of its own: the log says why each key backend was passed over and what to do', async () => {
  const log = await app.program.stderr();
  const hotkey = log.split('\n').filter((l) => l.startsWith('[hotkey]'));
  assert.equal(hotkey.length, 1, log);
  // Debian's xdg-desktop-portal 1.16 may offer the interface through another
  // desktop's backend that cannot serve GNOME; either way it is passed over
  // with its reason.
  assert.match(hotkey[0], /^\[hotkey\] no backend can see the key/);
  assert.match(
    hotkey[0],
    /the desktop's global shortcuts portal: (the desktop offers no global shortcuts portal|CreateSession: [^;]+);/,
  );
  assert.match(hotkey[0], /the kernel's input devices: there are no input devices in \/dev\/input/);
  assert.match(hotkey[0], /kalvora --dictate toggle/);
  assert.doesNotMatch(hotkey[0], /Windows/);
  const typing = log.split('\n').filter((l) => l.startsWith('[typing]'));
  assert.equal(typing.length, 1, log);
  assert.match(typing[0], /^\[typing\] using the desktop's remote desktop portal; .*not the virtual keyboard protocol/);
});
