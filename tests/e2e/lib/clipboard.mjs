// The user's clipboard as the tests see it on a Wayland desktop with wlr
// data control: an owner of the tests' own (tests/helpers/clipboard_owner.c)
// puts contents there, and wl-paste reads back every type, as any
// application would.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { firstLine } from './desktop.mjs';

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));

// tests/helpers/clipboard_owner.c with the data control code wayland-scanner
// makes from the program's own copy of the protocol, built once per source.
let helper;
function clipboardOwnerHelper() {
  helper ??= (async () => {
    const source = join(here, '../../helpers/clipboard_owner.c');
    const xml = join(here, '../../../shell/protocols/wlr-data-control-unstable-v1.xml');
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
export async function ownClipboard(desktop, dir, contents, delayMs) {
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
export async function clipboardNow(desktop) {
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
export const digests = (contents) => Object.fromEntries(Object.entries(contents).map(([type, bytes]) => [type, sha(bytes)]));
