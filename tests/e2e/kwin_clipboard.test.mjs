// The user's clipboard while a dictation goes through it, on KDE Plasma end
// to end: KWin 5.27 headless with the real KDE portal, the program native on
// Wayland, F9 held through KWin's fake input, and what the clipboard held
// put there by a clipboard owner of the tests' own
// (tests/helpers/clipboard_owner.c), read back afterwards as any
// application would (wl-paste).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { clipboardNow, digests, ownClipboard } from './lib/clipboard.mjs';
import { dictateIntoWaylandWindow, startSignedIn, stopSignedIn, waitForHintKey } from './lib/dictation.mjs';
import { e2eTest, useService } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';

const TOKEN = 'e2e-kwin-clipboard-token';
const KEY_F9 = 67; // the kernel's code
const VK_F9 = 0x78;
const TEXT = 'Grüße ✓ ok';

const desk = usePortalDesktop('KDE');
const svc = useService();
let service;
let app;

before(async () => {
  service = await svc.ready();
  const desktop = await desk.ready();
  app = await startSignedIn(desktop, service, { name: 'kwin-clipboard-program', token: TOKEN });
  await app.session.call('set_hotkey', { vk: VK_F9 });
  await waitForHintKey(app, 'F9');
});
after(() => stopSignedIn(app));

const CASES = [
  {
    name: '70 MB handed over at once: the text goes by the clipboard and the clipboard comes back whole',
    contents: { 'image/png': randomBytes(70_000_000), 'text/plain;charset=utf-8': Buffer.from("the user's own note") },
    delayMs: 0,
    typed: TEXT,
    log: (lines) => assert.doesNotMatch(lines, /inject failed/),
  },
  {
    name: 'an owner that takes 3 s to hand over: the clipboard is left alone, the rest is typed and the log names what was not',
    contents: { 'text/plain;charset=utf-8': Buffer.from("a slow application's text"), 'application/x-kalvora-test': randomBytes(4096) },
    delayMs: 3000,
    typed: 'Gre  ok',
    log: (lines) =>
      assert.match(
        lines,
        /\[hotkey\] inject failed: the keyboard layout has no key for 3 characters of the text, typed without: "ü" \(U\+00FC\), "ß" \(U\+00DF\), "✓" \(U\+2713\); the clipboard was left alone, as the application that holds it did not hand over .* within 2 s\n/,
      ),
  },
];

for (const c of CASES) {
  e2eTest(desk, c.name, async (ctx) => {
    const dir = await mkdtemp(join(tmpdir(), 'kalvora-e2e-clipboard-'));
    try {
      const owner = await ownClipboard(ctx.desktop, dir, c.contents, c.delayMs);
      const lines = await dictateIntoWaylandWindow(ctx.desktop, app, service, {
        text: TEXT,
        typed: c.typed,
        hold: () => ctx.desktop.holdKey(KEY_F9, 1500),
      });
      c.log(lines);
      assert.deepEqual(digests(await clipboardNow(ctx.desktop)), digests(c.contents), 'every type, byte for byte');
      owner.kill();
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
}
