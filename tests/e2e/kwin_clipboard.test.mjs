// The user's clipboard while a dictation goes through it, on KDE Plasma end
// to end: KWin 5.27 headless with the real KDE portal, the program native on
// Wayland, F9 held through KWin's fake input, and what the clipboard held
// put there by a clipboard owner of the tests' own
// (tests/helpers/clipboard_owner.c), read back afterwards as any
// application would (wl-paste).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { firstLine } from './lib/desktop.mjs';
import { dictateIntoWaylandWindow, startSignedIn, stopSignedIn, waitForHintKey } from './lib/dictation.mjs';
import { e2eTest, useService } from './lib/harness.mjs';
import { usePortalDesktop } from './lib/portal_desktop.mjs';

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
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

// tests/helpers/clipboard_owner.c with the data control code wayland-scanner
// makes from the program's own copy of the protocol, built once per source.
let helper;
function clipboardOwnerHelper() {
  helper ??= (async () => {
    const source = join(here, '../helpers/clipboard_owner.c');
    const xml = join(here, '../../shell/protocols/wlr-data-control-unstable-v1.xml');
    const hash = createHash('sha256')
      .update(await readFile(source))
      .update(await readFile(xml))
      .digest('hex')
      .slice(0, 12);
    const bin = join(tmpdir(), `kalvora-e2e-clipboard-owner-${hash}`);
    if (existsSync(bin)) return bin;
    const dir = await mkdtemp(join(tmpdir(), 'kalvora-e2e-data-control-'));
    try {
      const header = join(dir, 'wlr-data-control-unstable-v1-client-protocol.h');
      await execFileP('wayland-scanner', ['client-header', xml, header]);
      await execFileP('wayland-scanner', ['private-code', xml, join(dir, 'data-control-protocol.c')]);
      const { stdout: flags } = await execFileP('pkg-config', ['--cflags', '--libs', 'wayland-client']);
      const partial = `${bin}.${process.pid}`;
      await execFileP('cc', ['-O1', '-I', dir, '-o', partial, source, join(dir, 'data-control-protocol.c'), ...flags.trim().split(/\s+/)]);
      await rename(partial, bin);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
    return bin;
  })();
  return helper;
}

// Puts `contents` ({type: Buffer}) on the clipboard, each type handed over
// `delayMs` after it is asked for; resolves once the owner holds it.
async function ownClipboard(desktop, dir, contents, delayMs) {
  const args = [String(delayMs)];
  let n = 0;
  for (const [type, bytes] of Object.entries(contents)) {
    const file = join(dir, `type-${n++}`);
    await writeFile(file, bytes);
    args.push(type, file);
  }
  const child = spawn(await clipboardOwnerHelper(), args, { env: desktop.envFor(), stdio: ['ignore', 'pipe', 'inherit'] });
  desktop.track(child);
  assert.equal(await firstLine(child, child.stdout, 'the clipboard owner', 10000), 'ready');
  return child;
}

// Every type the clipboard offers now, with its bytes.
async function clipboardNow(desktop) {
  const run = (args) =>
    execFileP('wl-paste', args, { env: desktop.envFor(), encoding: 'buffer', maxBuffer: 256 << 20, timeout: 30000 });
  const { stdout: list } = await run(['--list-types']);
  const contents = {};
  for (const type of list.toString().split('\n').filter(Boolean)) {
    contents[type] = (await run(['--no-newline', '--type', type])).stdout;
  }
  return contents;
}

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const digests = (contents) => Object.fromEntries(Object.entries(contents).map(([type, bytes]) => [type, sha(bytes)]));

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
