// Looks at the desktop from outside the program, as X sees it. There is no
// window manager under Xvfb, so top-level windows are direct children of the
// root window, listed bottom to top, and a window is shown exactly when it is
// mapped.
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readFile, rename } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { decodePpm } from './png.mjs';

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));

// Top-level windows with the given title, bottom to top: {id, name, mapped,
// width, height, x, y}.
export async function findWindows(desktop, title) {
  const tree = await desktop.run('xwininfo', ['-root', '-children']);
  const ids = [];
  for (const line of tree.split('\n')) {
    // e.g.     0x200007 "Kalvora": ("kalvora" "Kalvora")  380x460+0+0  +0+0
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)":/);
    if (m && m[2] === title) ids.push(m[1]);
  }
  // xwininfo lists children top to bottom; callers compare stacking bottom-up.
  ids.reverse();
  // A window destroyed between the two queries is simply gone.
  const infos = await Promise.all(ids.map((id) => windowInfo(desktop, id).catch(() => null)));
  return infos.filter(Boolean);
}

export async function windowInfo(desktop, id) {
  const out = await desktop.run('xwininfo', ['-id', id]);
  const num = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  const name = out.match(/xwininfo: Window id: \S+ "(.*)"/)?.[1] ?? null;
  const mapState = out.match(/Map State:\s+(\S+)/)[1];
  return {
    id,
    name,
    mapState,
    mapped: mapState === 'IsViewable',
    width: num('Width'),
    height: num('Height'),
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
  };
}

// Window ids of all top-level windows, bottom to top.
export async function stackingOrder(desktop) {
  const tree = await desktop.run('xwininfo', ['-root', '-children']);
  const ids = [];
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) /);
    if (m) ids.push(m[1]);
  }
  return ids.reverse();
}

const helpers = new Map();
// A small X client of ours (xwin.c, xtray.c), built once per machine and
// source version with the pkg-config packages it needs.
export function cHelper(name, packages = ['x11']) {
  if (!helpers.has(name)) {
    helpers.set(
      name,
      (async () => {
        const source = join(here, `${name}.c`);
        const hash = createHash('sha256').update(await readFile(source)).digest('hex').slice(0, 12);
        const bin = join(tmpdir(), `kalvora-e2e-${name}-${hash}`);
        if (!existsSync(bin)) {
          const partial = `${bin}.${process.pid}`;
          const { stdout: flags } = await execFileP('pkg-config', ['--cflags', '--libs', ...packages]);
          await execFileP('cc', ['-O1', '-o', partial, source, ...flags.trim().split(/\s+/)]);
          await rename(partial, bin);
        }
        return bin;
      })(),
    );
  }
  return helpers.get(name);
}
const xwinHelper = () => cHelper('xwin');

// Asks the window to close as a window manager's close button does.
export async function requestClose(desktop, id) {
  await desktop.run(await xwinHelper(), ['close', id]);
}

export async function inputFocus(desktop) {
  return (await desktop.run(await xwinHelper(), ['focus'])).trim();
}

// The modifiers locked now, as a mask: 2 is Caps Lock's (LockMask).
export async function lockedModifiers(desktop) {
  return Number((await desktop.run(await xwinHelper(), ['locks'])).trim());
}

export async function setInputFocus(desktop, id) {
  await desktop.run(await xwinHelper(), ['setfocus', id]);
}

// Polls `probe` until `accept(value)` holds; returns the last value either way
// so the caller's assertion shows what was seen.
export async function poll(probe, accept, { timeoutMs = 5000, intervalMs = 50 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (accept(value) || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// The top-level window with this title that belongs to process `pid`
// (GTK sets _NET_WM_PID), or null.
export async function windowOfPid(desktop, pid, title = 'Kalvora') {
  for (const w of await findWindows(desktop, title)) {
    const prop = await desktop.run('xprop', ['-id', w.id, '_NET_WM_PID']).catch(() => '');
    if (Number(prop.match(/= (\d+)/)?.[1]) === pid) return w;
  }
  return null;
}

// What the window shows, as X holds it: {width, height, rgba, pixel()}.
export async function grabWindow(desktop, id) {
  const { stdout } = await execFileP(await xwinHelper(), ['grab', id], {
    env: desktop.env,
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
    timeout: 10000,
  });
  return decodePpm(stdout);
}

// Another program's window over ours, holding the keyboard, as a user's
// browser would be when the sign-in flow sends them back.
export async function coverWith(desktop) {
  const other = spawn('xmessage', ['-geometry', '500x600+0+0', 'another program'], { env: desktop.env, stdio: 'ignore' });
  desktop.track(other);
  const [win] = await poll(() => findWindows(desktop, 'xmessage'), (w) => w.length === 1 && w[0].mapped);
  await setInputFocus(desktop, win.id);
  return { win, stop: () => other.kill() };
}
