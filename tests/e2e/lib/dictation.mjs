// What the dictation tests share: the program signed in as a user first
// signs in, and one dictation by a held key into a window of the test's own.
import assert from 'node:assert/strict';
import { PAGE_READY } from './harness.mjs';
import { startProgram } from './program.mjs';
import { startPulse } from './pulse.mjs';
import { openTextWindow } from './textwin.mjs';
import { startDriver } from './webdriver.mjs';

export const DICTATION_EVENTS = ['hotkey-press', 'hotkey-release', 'transcription-result'];

// A sign-in started as the page's button starts it, then the link back
// through a second launch; `app.events` then reads the dictation events.
export async function signInByLink(app, token) {
  await app.session.call('auth_login_url');
  const again = await app.program.launchAgain([`kalvora://auth/callback?token=${token}`]);
  assert.equal(again.status, 0, again.stderr);
  await app.session.waitFor(`return document.querySelector('main.app .status-card') !== null;`);
  app.events = await app.session.collectEvents(DICTATION_EVENTS);
  return app;
}

// One dictation into a fresh native Wayland text window: the service answers
// with `text` and `hold()` holds the key. Exactly one press, one release and
// one result come, and the window holds `typed` (the text unless given),
// with nothing more half a second later. Resolves with the program's log
// lines of that dictation.
export async function dictateIntoWaylandWindow(desktop, app, service, { text, typed = text, hold }) {
  const win = await openTextWindow(desktop);
  try {
    assert.equal(win.id, 'wayland', 'the text window is a native Wayland one');
    await service.control('POST', 'text', { text });
    const before = (await app.events.read()).length;
    const logBefore = (await app.program.stderr()).length;
    // Silence from the private microphone is a recording like any other;
    // the local service answers it with the text set above.
    await hold();
    const seen = (await app.events.waitFor(before + 3, 20000)).slice(before);
    assert.deepEqual(seen.map((e) => e.name), DICTATION_EVENTS, 'one press, one release, one result for a held key');
    assert.deepEqual(seen[2].arg, { success: true, text, error: null });
    const arrived = await win.waitForText(typed, 15000);
    assert.equal(arrived, typed, `the program's log of this dictation:\n${(await app.program.stderr()).slice(logBefore)}`);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(win.text, typed, 'nothing more arrives');
    assert.equal((await app.events.read()).length, before + 3, 'nothing more');
    return (await app.program.stderr()).slice(logBefore);
  } finally {
    win.close();
  }
}

// A desktop whose portals carry both the key and the typing (KDE, GNOME 48),
// with Right Alt chosen: the log says so once each, and that the desktop
// cannot bind Right Alt alone; nothing of Windows.
export function assertPortalsInUse(log) {
  const lines = (tag) => log.split('\n').filter((l) => l.startsWith(`[${tag}] using`));
  assert.equal(lines('hotkey').length, 1, log);
  assert.match(lines('hotkey')[0], /^\[hotkey\] using the desktop's global shortcuts portal; not the X server's XInput 2/);
  assert.equal(lines('typing').length, 1, log);
  assert.match(lines('typing')[0], /^\[typing\] using the desktop's remote desktop portal; .*not the virtual keyboard protocol/);
  assert.match(log, /\[hotkey\] Right Alt alone cannot be a desktop shortcut/);
  assert.doesNotMatch(log, /Windows/);
}

// Until the hint names `key` as the dictation key.
export async function waitForHintKey(app, key) {
  await app.session.waitFor(`return document.querySelector('.hint .hotkey-clickable')?.textContent === ${JSON.stringify(`${key} ▾`)};`, {
    timeoutMs: 10000,
  });
}

// A file's one program, its microphone a private PulseAudio server, trusting
// the local service, driven and signed in by link; stopSignedIn() ends it
// all, also what a failed start left.
export async function startSignedIn(desktop, service, { name, token }) {
  const app = { pulse: await startPulse() };
  try {
    app.program = await startProgram(desktop, { env: { SSL_CERT_FILE: service.caFile, ...app.pulse.env }, name });
    app.driver = await startDriver(desktop, app.program);
    app.session = await app.driver.newSession(app.program);
    await app.session.waitFor(PAGE_READY, { timeoutMs: 15000 });
    return await signInByLink(app, token);
  } catch (err) {
    await stopSignedIn(app);
    throw err;
  }
}

export async function stopSignedIn(app) {
  await app?.session?.close().catch(() => {});
  await app?.driver?.stop();
  await app?.program?.stop();
  await app?.pulse?.stop();
}
