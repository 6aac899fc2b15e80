// Dictation on KDE Plasma, end to end: KWin 5.27 headless with the real KDE
// portal and no X server, the program native on Wayland, the key through the
// desktop's global shortcuts (pressed for real through KWin's fake input),
// the microphone a private PulseAudio server, the local service, and the text
// typed through the RemoteDesktop portal into a native Wayland window of the
// test's own: ASCII as keys, the rest by the clipboard.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { assertPortalsInUse, dictateIntoWaylandWindow, startSignedIn, stopSignedIn, waitForHintKey } from './lib/dictation.mjs';
import { e2eTest, useService } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';

const TOKEN = 'e2e-kwin-token';
const KEY_F9 = 67; // the kernel's code
const VK_F9 = 0x78;
const ASCII = 'Hello from KDE, 42 times (ok)!';
const GREETING = 'Grüße aus 東京 — ok ✓';

const desk = usePortalDesktop('KDE');
const svc = useService();
let service;
let app;

before(async () => {
  service = await svc.ready();
  const desktop = await desk.ready();
  app = await startSignedIn(desktop, service, { name: 'kwin-program', token: TOKEN });
});
after(() => stopSignedIn(app));

e2eTest(
  desk,
  'the log names the portals in use; Right Alt is reported as no shortcut, and F9 chosen in the window is bound at once and shown',
  async () => {
    const log = await app.program.stderr();
    assertPortalsInUse(log);

    await app.session.call('set_hotkey', { vk: VK_F9 });
    await waitForHintKey(app, 'F9');
    assert.match(await app.program.stderr(), /\[hotkey\] the desktop bound dictation to F9/);
  },
);

e2eTest(desk, 'F9 held 1.5 s is one dictation; ASCII arrives as keys, the rest by the clipboard, exactly', async (ctx) => {
  await app.session.call('set_hotkey', { vk: VK_F9 });
  await waitForHintKey(app, 'F9');
  for (const text of [ASCII, `${GREETING}\nzwei`]) {
    await dictateIntoWaylandWindow(ctx.desktop, app, service, { text, hold: () => ctx.desktop.holdKey(KEY_F9, 1500) });
  }
});

// The program starts again with the dictation key of before, once after
// quitting and once after it was killed without a chance to close
// anything; then the desktop's portal restarts under it. Each time the key
// is bound again, the hint shows it, and a dictation types the text exactly.
e2eTest(desk, 'after a quit, after SIGKILL and after the portal restarts, F9 still dictates exactly', async (ctx) => {
  await app.session.call('set_hotkey', { vk: VK_F9 });
  await waitForHintKey(app, 'F9');
  const dictate = (text) =>
    dictateIntoWaylandWindow(ctx.desktop, app, service, { text, hold: () => ctx.desktop.holdKey(KEY_F9, 1500) });

  await stopSignedIn(app);
  app = await startSignedIn(ctx.desktop, service, { name: 'kwin-program-after-quit', token: TOKEN });
  await waitForHintKey(app, 'F9');
  await dictate(`after a quit: ${ASCII}`);

  process.kill(-app.program.pid, 'SIGKILL');
  assert.equal((await app.program.waitExit()).signal, 'SIGKILL');
  await stopSignedIn(app);
  app = await startSignedIn(ctx.desktop, service, { name: 'kwin-program-after-kill', token: TOKEN });
  await waitForHintKey(app, 'F9');
  await dictate(`after a kill: ${ASCII}`);

  const logBefore = (await app.program.stderr()).length;
  await ctx.desktop.restartPortal();
  // The key is bound again in the new portal, without a restart.
  for (;;) {
    const log = (await app.program.stderr()).slice(logBefore);
    if (/the desktop's portal is back[^\n]*\n(.*\n)*\[hotkey\] the desktop bound dictation to F9/.test(log)) break;
    assert.doesNotMatch(log, /could not be bound/);
    await new Promise((r) => setTimeout(r, 100));
  }
  await waitForHintKey(app, 'F9');
  await dictate(`after the portal came back: ${GREETING}`);
  assert.doesNotMatch((await app.program.stderr()).slice(logBefore), /the portal left the bus/);
}, { timeout: 300000 });
