// The tests' own tray on a private desktop's bus: tray_host.py owns
// org.kde.StatusNotifierWatcher (unless told not to), keeps the items that
// register and reads or calls them on request.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { stopProcess } from './desktop.mjs';
import { cHelper } from './x11.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), 'tray_host.py');

export class TrayHost {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.waiters = [];
    this.stderr = '';
    let buffered = '';
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        if (line.trim()) this.onLine(JSON.parse(line));
      }
    });
    child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    child.once('exit', (code, signal) => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`tray host exited (status ${code}, signal ${signal}): ${this.stderr}`));
      }
      this.pending.clear();
    });
  }

  onLine(message) {
    if (message.event) {
      this.events.push(message);
      for (const w of [...this.waiters]) w();
      return;
    }
    const p = this.pending.get(message.id);
    if (!p) return;
    this.pending.delete(message.id);
    p.resolve(message);
  }

  // {ok, value} or {ok: false, error, message} with the D-Bus error's name.
  request(op, fields = {}, timeoutMs = 10000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`tray host: no answer to ${op} in ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        resolve: (m) => {
          clearTimeout(timer);
          resolve(m);
        },
        reject: (e) => {
          clearTimeout(timer);
          reject(e);
        },
      });
      this.child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    });
  }

  async value(op, fields) {
    const reply = await this.request(op, fields);
    if (!reply.ok) throw new Error(`tray host ${op}: ${reply.error}: ${reply.message}`);
    return reply.value;
  }

  // Resolves with the first event (seen so far or later) that `accept` takes.
  waitForEvent(accept, timeoutMs = 10000, what = 'event') {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.events.find(accept);
        if (!found) return false;
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`tray host: no ${what} within ${timeoutMs} ms; events: ${JSON.stringify(this.events)}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  async waitForItem(timeoutMs = 10000) {
    return (await this.waitForEvent((e) => e.event === 'registered', timeoutMs, 'registered item')).item;
  }

  items() {
    return this.value('items');
  }

  props(item) {
    return this.value('props', { item });
  }

  layout(item) {
    return this.value('layout', { item });
  }

  // A call to the item's owner: {ok, value} or {ok: false, error, message}.
  call(item, { path, interface: iface, method, signature = '', args = [] }) {
    return this.request('call', { item, path, interface: iface, method, signature, args });
  }

  async stop() {
    this.child.stdin.end();
    await stopProcess(this.child, { graceMs: 2000 });
  }
}

// Starts a host on `desktop`'s bus; resolves once its watcher name is taken.
// `refuse`: every registration is answered with an error. `watcher: false`:
// only a reader, for a desktop whose watcher is another one.
export async function startTrayHost(desktop, { refuse = false, watcher = true } = {}) {
  const args = [script];
  if (refuse) args.push('--refuse');
  if (!watcher) args.push('--no-watcher');
  // Debian's own Python, which has python3-dbus and python3-gi.
  const child = spawn('/usr/bin/python3', args, { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  desktop.track(child);
  const host = new TrayHost(child);
  await Promise.race([
    host.waitForEvent((e) => e.event === 'ready', 10000, 'start'),
    new Promise((_, reject) =>
      child.once('exit', (code) => reject(new Error(`tray host exited at start (${code}): ${host.stderr}`))),
    ),
  ]);
  return host;
}

// The item's IconPixmap as straight RGBA, from the protocol's ARGB32 in
// network byte order: {width, height, rgba} of its one pixmap.
export function pixmapRgba(props) {
  const pixmaps = props.IconPixmap;
  if (!Array.isArray(pixmaps) || pixmaps.length !== 1) throw new Error(`IconPixmap: ${JSON.stringify(pixmaps)}`);
  const [width, height, bytes] = pixmaps[0];
  const argb = Buffer.from(bytes.base64, 'base64');
  const rgba = Buffer.alloc(argb.length);
  for (let i = 0; i + 3 < argb.length; i += 4) {
    rgba[i] = argb[i + 1];
    rgba[i + 1] = argb[i + 2];
    rgba[i + 2] = argb[i + 3];
    rgba[i + 3] = argb[i];
  }
  return { width, height, rgba };
}

// The menu's items as [{id, label, enabled, type, children}], from GetLayout.
export function menuItems(layout) {
  const [, , children] = layout.layout;
  return children.map(([id, props, sub]) => ({
    id,
    label: props.label,
    enabled: props.enabled ?? true,
    visible: props.visible ?? true,
    type: props.type ?? 'standard',
    shortcut: props.shortcut ?? null,
    children: sub.length,
  }));
}

// An XEmbed system tray of our own on the desktop's display (xtray.c): icons
// that dock are listed in `docked`, those that leave in `undocked`.
export async function startXTray(desktop) {
  const child = spawn(await cHelper('xtray', ['x11', 'xtst']), ['run'], { env: desktop.env, stdio: ['ignore', 'pipe', 'pipe'] });
  desktop.track(child);
  const tray = { child, window: null, docked: [], undocked: [], stderr: '' };
  child.stderr.on('data', (d) => {
    tray.stderr += d;
  });
  let buffered = '';
  const ready = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`xtray exited (${code}): ${tray.stderr}`)));
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const [what, id] = buffered.slice(0, nl).split(' ');
        buffered = buffered.slice(nl + 1);
        if (what === 'ready') {
          tray.window = id;
          resolve(tray);
        } else if (what === 'docked') tray.docked.push(id);
        else if (what === 'undocked') tray.undocked.push(id);
      }
    });
  });
  tray.stop = () => stopProcess(child, { graceMs: 1000 });
  return ready;
}

// A real click (XTest) of `button` at (x, y) on the desktop's screen.
export async function xclick(desktop, x, y, button) {
  await desktop.run(await cHelper('xtray', ['x11', 'xtst']), ['click', String(Math.round(x)), String(Math.round(y)), String(button)]);
}
