// The program on GNOME, end to end, on one mutter 43 headless with no X
// server:
//   GNOME 43  the real GNOME portal, which has no global shortcuts: the log
//             says why each key backend was passed over and what to do.
//   GNOME 48  then fake_portal in its place, as GNOME 48's portal: global
//             shortcuts (the desktop's firing of the shortcut is what the
//             test drives), and typing forwarded to mutter's own remote
//             desktop API, so the keys go through the real compositor's
//             layout into a native Wayland window of the test's own. Audio
//             from a private PulseAudio microphone, the local service, a
//             real gnome-keyring, a sign-in first.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { assertPortalsInUse, dictateIntoWaylandWindow, startSignedIn, stopSignedIn, waitForHintKey } from './lib/dictation.mjs';
import { e2eTest, useService } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';

const TOKEN = 'e2e-gnome-token';
// What the user gives the shortcut in GNOME's dialog, since a modifier
// alone (Right Alt, the default) cannot be offered as its trigger.
const PICKED = 'Ctrl+Alt+D';

const desk = usePortalDesktop('GNOME');
const svc = useService();

e2eTest(desk, 'GNOME 43 has no global shortcuts of its own: the log says why each key backend was passed over and what to do', async (ctx) => {
  const { program } = await ctx.launch();
  const log = await program.stderr();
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

// The GNOME 48 desktop and the program on it, signed in, for the tests below.
let gnome48;
function onGnome48() {
  gnome48 ??= (async () => {
    const service = await svc.ready();
    const desktop = await desk.ready();
    await desktop.useFakePortal(['--user-picks', PICKED]);
    const app = await startSignedIn(desktop, service, { name: 'gnome48-program', token: TOKEN });
    return { ...app, service, desktop };
  })();
  return gnome48;
}
after(async () => stopSignedIn(await gnome48?.catch(() => null)));

e2eTest(
  desk,
  'GNOME 48: the log names the portals for key and typing; Right Alt is reported and the hint shows the key GNOME bound',
  async () => {
    const app = await onGnome48();
    const log = await app.program.stderr();
    assertPortalsInUse(log);
    await waitForHintKey(app, PICKED);
  },
);

// GNOME has no clipboard a program can set without a window of its own, so
// what the layout lacks is left out and named, never dropped without a word.
const TEXTS = [
  { text: 'Hello from GNOME, 48 times (ok)!\nsecond line', missing: [] },
  {
    text: 'Grüße aus 東京 — ok ✓',
    typed: 'Gre aus   ok ',
    missing: ['"ü" (U+00FC)', '"ß" (U+00DF)', '"東" (U+6771)', '"京" (U+4EAC)', '"—" (U+2014)', '"✓" (U+2713)'],
  },
];

e2eTest(desk, 'GNOME 48: the key held 1.5 s with repeats is one dictation, and the text arrives through mutter exactly as its layout allows', async (ctx) => {
  const app = await onGnome48();
  const [session] = (await app.desktop.shortcutSessions()).slice(-1);
  assert.ok(session, 'the program holds a global shortcuts session');
  for (const { text, typed, missing } of TEXTS) {
    // GNOME repeats Activated while the key is held.
    const hold = () => ctx.desktop.holdShortcut(session, 'dictation', 1500, 40);
    const log = await dictateIntoWaylandWindow(ctx.desktop, app, app.service, { text, typed, hold });
    if (missing.length === 0) {
      assert.doesNotMatch(log, /inject failed/);
    } else {
      const line =
        `[hotkey] inject failed: the keyboard layout has no key for ${missing.length} characters of the text, ` +
        `typed without: ${missing.join(', ')}\n`;
      assert.ok(log.includes(line), log);
    }
  }
});
