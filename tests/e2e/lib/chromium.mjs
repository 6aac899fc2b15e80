// A real Chromium as a typing target: Debian's chromium, native on Wayland
// (--ozone-platform=wayland), showing a page of the test's own with one
// <textarea>, driven through its DevTools protocol over a pipe
// (--remote-debugging-pipe: NUL-terminated JSON on the child's fds 3 and 4),
// so no port is involved and the textarea's value is read from the browser
// itself. Chromium is also what every Electron application types through.
import { spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { stopProcess } from './desktop.mjs';
import { poll } from './x11.mjs';

const TITLE = 'kalvora-e2e-chromium';

const PAGE = `<!doctype html><meta charset="utf-8"><title>${TITLE}</title>
<style>textarea { width: 90vw; height: 60vh; }</style>
<textarea autofocus></textarea>`;

class DevTools {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    let buffered = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      let end;
      while ((end = buffered.indexOf(0)) >= 0) {
        const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        const waiting = this.pending.get(message.id);
        if (waiting) {
          this.pending.delete(message.id);
          if (message.error) waiting.reject(new Error(`${waiting.method}: ${JSON.stringify(message.error)}`));
          else waiting.resolve(message.result);
        } else if (message.method) {
          this.events.push(message);
        }
      }
    });
    child.once('exit', (code, signal) => {
      for (const w of this.pending.values()) w.reject(new Error(`chromium exited (${code ?? signal})`));
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });
  }
}

export class Chromium {
  constructor(child, devtools, sessionId) {
    this.child = child;
    this.devtools = devtools;
    this.sessionId = sessionId;
  }

  async evaluate(expression) {
    const { result, exceptionDetails } = await this.devtools.send(
      'Runtime.evaluate',
      { expression, returnByValue: true },
      this.sessionId,
    );
    if (exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(exceptionDetails)}`);
    return result.value;
  }

  // Empties the textarea and gives it the page's focus.
  async focusEmpty() {
    await this.evaluate(`(() => { const t = document.querySelector('textarea'); t.value = ''; t.focus(); })()`);
  }

  value() {
    return this.evaluate(`document.querySelector('textarea').value`);
  }

  // The textarea's value once it is `want` (or whatever it is after the time).
  waitForValue(want, timeoutMs = 15000) {
    return poll(
      () => this.value(),
      (v) => v === want,
      { timeoutMs },
    );
  }

  async stop() {
    await stopProcess(this.child, { group: true });
  }
}

// `env`: the desktop's environment for a native Wayland application.
export async function openChromium(desktop, env) {
  const dir = join(desktop.root, `chromium-${Date.now()}`);
  await mkdir(dir, { recursive: true });
  const page = join(dir, 'page.html');
  await writeFile(page, PAGE);
  const child = spawn(
    'chromium',
    [
      '--ozone-platform=wayland',
      // The tests run as root, where Chromium's sandbox cannot start.
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-features=Translate,MediaRouter',
      '--password-store=basic',
      `--user-data-dir=${join(dir, 'profile')}`,
      '--remote-debugging-pipe',
      '--new-window',
      pathToFileURL(page).href,
    ],
    { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true },
  );
  desktop.track(child, { group: true });
  let log = '';
  child.stderr.on('data', (d) => {
    log = (log + d).slice(-4000);
  });
  const devtools = new DevTools(child);
  const ours = (t) => t.type === 'page' && t.title === TITLE;
  const target = await poll(
    async () => (await devtools.send('Target.getTargets')).targetInfos.find(ours),
    (t) => t !== undefined,
    { timeoutMs: 60000 },
  ).catch((e) => {
    throw new Error(`chromium did not show its page: ${e.message}\n${log}`);
  });
  if (!target) throw new Error(`chromium did not show its page\n${log}`);
  const { sessionId } = await devtools.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  const browser = new Chromium(child, devtools, sessionId);
  browser.log = () => log;
  return browser;
}
