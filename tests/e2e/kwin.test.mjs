// Dictation on KDE Plasma, end to end: KWin 5.27 headless with the real KDE
// portal and no X server, the program native on Wayland, the key through the
// desktop's global shortcuts (pressed for real through KWin's fake input),
// the microphone a private PulseAudio server, the local service, and the text
// typed through the RemoteDesktop portal into a native Wayland window of the
// test's own: ASCII as keys, the rest by the clipboard.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { PAGE_READY, e2eTest, useService } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';
import { startProgram } from './lib/program.mjs';
import { startPulse } from './lib/pulse.mjs';
import { openTextWindow } from './lib/textwin.mjs';
import { startDriver } from './lib/webdriver.mjs';

const DICTATION_EVENTS = ['hotkey-press', 'hotkey-release', 'transcription-result'];
const TOKEN = 'e2e-kwin-token';
const KEY_F9 = 67; // the kernel's code
const VK_F9 = 0x78;
const ASCII = 'Hello from KDE, 42 times (ok)!';
const GREETING = 'Grüße aus 東京 — ok ✓';

const desk = usePortalDesktop('KDE');
const svc = useService();
let service;
let pulse;
let app;

before(async () => {
  service = await svc.ready();
  const desktop = await desk.ready();
  pulse = await startPulse();
  const program = await startProgram(desktop, { env: { SSL_CERT_FILE: service.caFile, ...pulse.env }, name: 'kwin-program' });
  const driver = await startDriver(desktop, program);
  const session = await driver.newSession(program);
  app = { program, driver, session };
  await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
  await session.call('auth_login_url');
  const again = await program.launchAgain([`kalvora://auth/callback?token=${TOKEN}`]);
  assert.equal(again.status, 0, again.stderr);
  await session.waitFor(`return document.querySelector('main.app .status-card') !== null;`);
  app.events = await session.collectEvents(DICTATION_EVENTS);
});
after(async () => {
  await app?.session.close().catch(() => {});
  await app?.driver.stop();
  await app?.program.stop();
  await pulse?.stop();
});

e2eTest(
  desk,
  'the log names the portals in use; Right Alt is reported as no shortcut, and F9 chosen in the window is bound at once and shown',
  async () => {
    const log = await app.program.stderr();
    const lines = (tag) => log.split('\n').filter((l) => l.startsWith(`[${tag}] using`));
    assert.equal(lines('hotkey').length, 1, log);
    assert.match(lines('hotkey')[0], /^\[hotkey\] using the desktop's global shortcuts portal; not the X server's XInput 2/);
    assert.equal(lines('typing').length, 1, log);
    assert.match(lines('typing')[0], /^\[typing\] using the desktop's remote desktop portal; .*not the virtual keyboard protocol/);
    assert.match(log, /\[hotkey\] Right Alt alone cannot be a desktop shortcut/);
    assert.doesNotMatch(log, /Windows/);

    await app.session.call('set_hotkey', { vk: VK_F9 });
    await app.session.waitFor(`return document.querySelector('.hint .hotkey-clickable')?.textContent === 'F9 ▾';`, {
      timeoutMs: 10000,
    });
    assert.match(await app.program.stderr(), /\[hotkey\] the desktop bound dictation to F9/);
  },
);

e2eTest(desk, 'F9 held 1.5 s is one dictation; ASCII arrives as keys, the rest by the clipboard, exactly', async (ctx) => {
  await app.session.call('set_hotkey', { vk: VK_F9 });
  await app.session.waitFor(`return document.querySelector('.hint .hotkey-clickable')?.textContent === 'F9 ▾';`, {
    timeoutMs: 10000,
  });
  for (const text of [ASCII, `${GREETING}\nzwei`]) {
    const win = await openTextWindow(ctx.desktop);
    assert.equal(win.id, 'wayland', 'the text window is a native Wayland one');
    await service.control('POST', 'text', { text });
    const before = (await app.events.read()).length;
    // Silence from the private microphone is a recording like any other;
    // the local service answers it with the text set above.
    await ctx.desktop.holdKey(KEY_F9, 1500);
    const seen = (await app.events.waitFor(before + 3, 20000)).slice(before);
    assert.deepEqual(seen.map((e) => e.name), DICTATION_EVENTS, 'one press, one release, one result for a held key');
    assert.deepEqual(seen[2].arg, { success: true, text, error: null });
    assert.equal(await win.waitForText(text, 15000), text);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await app.events.read()).length, before + 3, 'nothing more');
    win.child.kill();
  }
});
