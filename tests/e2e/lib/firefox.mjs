// A real web browser as a typing target: firefox-esr on the test desktop,
// showing a page of the test's own with one <textarea>, driven through its
// own remote protocol (Marionette: length-prefixed JSON over TCP on
// loopback), so that the test reads the textarea's value from the browser
// itself. The browser is not headless: it gets its keys from the X server
// like any other window.
import { spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { stopProcess } from './desktop.mjs';
import { reservePort } from './ports.mjs';
import { waitForPort } from './program.mjs';
import { findWindows, poll, setInputFocus } from './x11.mjs';

const TITLE = 'kalvora-e2e-textarea';

const PAGE = `<!doctype html><meta charset="utf-8"><title>${TITLE}</title>
<style>textarea { width: 90vw; height: 60vh; }</style>
<textarea autofocus></textarea>`;

// Preferences that keep a fresh profile from showing first-run pages,
// update checks and dialogs in front of the page. The menu bar's reaction to
// Alt is left as the browser ships it: that is what the tests look at.
const PREFS = {
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'browser.aboutwelcome.enabled': false,
  'browser.tabs.warnOnClose': false,
  'browser.sessionstore.resume_from_crash': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'app.update.disabledForTesting': true,
  'browser.translations.automaticallyPopup': false,
  'extensions.autoDisableScopes': 15,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
};

class Marionette {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.buffer = Buffer.alloc(0);
    this.greeting = new Promise((resolve) => (this.onGreeting = resolve));
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      for (;;) {
        const colon = this.buffer.indexOf(':');
        if (colon < 0) return;
        const length = Number(this.buffer.subarray(0, colon).toString());
        if (this.buffer.length < colon + 1 + length) return;
        const message = JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString());
        this.buffer = this.buffer.subarray(colon + 1 + length);
        this.receive(message);
      }
    });
    socket.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('the browser closed its remote connection'));
      this.pending.clear();
    });
  }

  receive(message) {
    if (!Array.isArray(message)) return this.onGreeting(message);
    const [, id, error, result] = message;
    const waiter = this.pending.get(id);
    if (!waiter) return;
    this.pending.delete(id);
    if (error) waiter.reject(new Error(`${waiter.command}: ${error.error}: ${error.message}`));
    else waiter.resolve(result);
  }

  command(name, params = {}, timeoutMs = 30000) {
    const id = this.nextId++;
    const body = Buffer.from(JSON.stringify([0, id, name, params]));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${name}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        command: name,
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      this.socket.write(`${body.length}:`);
      this.socket.write(body);
    });
  }
}

export class Browser {
  constructor({ child, marionette, release, windowId }) {
    this.child = child;
    this.marionette = marionette;
    this.release = release;
    this.windowId = windowId;
  }

  async script(body, args = []) {
    const result = await this.marionette.command('WebDriver:ExecuteScript', { script: body, args });
    return result.value;
  }

  // The textarea's value as the page has it.
  value() {
    return this.script('return document.querySelector("textarea").value;');
  }

  // An empty textarea with the keyboard focus, in a window that has the X
  // input focus (there is no window manager to give it one).
  async focusEmpty() {
    await setInputFocus(this.desktop, this.windowId);
    await this.script('const t = document.querySelector("textarea"); t.value = ""; t.focus(); return null;');
  }

  // The value once it is `want`, or whatever it is after the time.
  waitForValue(want, timeoutMs = 10000) {
    return poll(
      () => this.value(),
      (v) => v === want,
      { timeoutMs, intervalMs: 100 },
    );
  }

  async stop() {
    this.marionette.socket.destroy();
    await stopProcess(this.child, { group: true });
    await this.release();
  }
}

// Starts the browser on the page; resolves once the page is shown, focused
// and scriptable.
export async function openBrowser(desktop, profile, { timeoutMs = 90000 } = {}) {
  const dir = join(desktop.root, `firefox-${Date.now()}`);
  const profileDir = join(dir, 'profile');
  await mkdir(profileDir, { recursive: true });
  const page = join(dir, 'page.html');
  await writeFile(page, PAGE);
  const { port, release } = await reservePort();
  const prefs = { ...PREFS, 'marionette.port': port };
  await writeFile(
    join(profileDir, 'user.js'),
    Object.entries(prefs)
      .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
      .join('\n'),
  );
  const child = spawn('firefox-esr', ['--marionette', '--no-remote', '--profile', profileDir, '--new-instance'], {
    env: desktop.envFor(profile, { MOZ_CRASHREPORTER_DISABLE: '1', MOZ_DISABLE_AUTO_SAFE_MODE: '1' }),
    stdio: ['ignore', 'ignore', 'ignore'],
    detached: true,
  });
  desktop.track(child, { group: true });
  try {
    await waitForPort(port, { timeoutMs, while: () => child.exitCode === null });
    const socket = connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    const marionette = new Marionette(socket);
    await marionette.greeting;
    await marionette.command('WebDriver:NewSession', { capabilities: {} }, timeoutMs);
    await marionette.command('WebDriver:Navigate', { url: pathToFileURL(page).href }, timeoutMs);
    const windows = await poll(
      () => findWindows(desktop, `${TITLE} — Mozilla Firefox`),
      (w) => w.some((x) => x.mapped),
      { timeoutMs: 15000 },
    );
    const win = windows.find((x) => x.mapped);
    if (!win) throw new Error('the browser window did not show');
    const browser = new Browser({ child, marionette, release, windowId: win.id });
    browser.desktop = desktop;
    await browser.focusEmpty();
    return browser;
  } catch (err) {
    child.kill('SIGKILL');
    await release();
    throw err;
  }
}
