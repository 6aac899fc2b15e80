// A minimal WebDriver client for WebKitWebDriver in target mode: the harness
// starts the program itself and the driver only attaches to its inspector.
// The driver never gives up by itself (a program that is not listening leaves
// a request hanging for minutes), so every request carries its own time-out.
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { stopProcess } from './desktop.mjs';
import { reservePort } from './ports.mjs';
import { waitForPort } from './program.mjs';
import { encodePng } from './png.mjs';
import { grabWindow, windowOfPid } from './x11.mjs';

export class WebDriverError extends Error {}

export class Driver {
  constructor(desktop, port, child, stderrPath) {
    this.desktop = desktop;
    this.port = port;
    this.child = child;
    this.stderrPath = stderrPath;
    this.base = `http://127.0.0.1:${port}`;
  }

  async request(method, path, body, timeoutMs = 15000) {
    let response;
    try {
      response = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeoutMs),
      });
    } catch (err) {
      throw new WebDriverError(`${method} ${path}: ${err.name === 'TimeoutError' ? `no answer in ${timeoutMs} ms` : err.message}`);
    }
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new WebDriverError(`${method} ${path}: HTTP ${response.status} ${text.slice(0, 200)}`);
    }
    // A script's own result may well hold an "error" key: only the status
    // tells a WebDriver error.
    if (!response.ok) {
      const v = json.value ?? {};
      throw new WebDriverError(`${method} ${path}: ${v.error ?? response.status}: ${v.message ?? text.slice(0, 200)}`);
    }
    return json.value;
  }

  // Attaches to the program's inspector and opens a session on its view.
  async newSession(program, { timeoutMs = 20000 } = {}) {
    await waitForPort(program.inspectorPort, { timeoutMs, while: () => program.running });
    const value = await this.request('POST', '/session', { capabilities: {} }, timeoutMs);
    const session = new Session(this, value.sessionId, program);
    // Scripts that wait for the page must fail in the test, not hang it.
    await this.request('POST', `/session/${session.id}/timeouts`, { script: 10000, pageLoad: 10000, implicit: 0 });
    return session;
  }

  async stop() {
    await stopProcess(this.child);
  }
}

export async function startDriver(desktop, program, { timeoutMs = 10000 } = {}) {
  const { port, release } = await reservePort();
  const stderrPath = join(desktop.root, `driver-${port}.stderr`);
  const stderr = createWriteStream(stderrPath);
  await new Promise((r) => stderr.once('open', r));
  const child = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${program.inspectorPort}`], {
    env: desktop.env,
    stdio: ['ignore', 'ignore', stderr],
  });
  desktop.track(child);
  child.once('exit', () => {
    stderr.end();
    release();
  });
  await waitForPort(port, { timeoutMs, while: () => child.exitCode === null });
  return new Driver(desktop, port, child, stderrPath);
}

// WebDriver's codes of keys that are not characters.
export const KEYS = { enter: '\uE007', escape: '\uE00C', arrowUp: '\uE013', arrowDown: '\uE015', space: ' ' };

export class Session {
  constructor(driver, id, program) {
    this.driver = driver;
    this.id = id;
    this.program = program;
    this.lastScreenshot = null;
  }

  path(rest) {
    return `/session/${this.id}${rest}`;
  }

  // Runs `script` as a function body in the page; a returned Promise is awaited.
  async execute(script, ...args) {
    return this.driver.request('POST', this.path('/execute/sync'), { script, args });
  }

  // The last argument of the script is the callback that answers.
  async executeAsync(script, ...args) {
    return this.driver.request('POST', this.path('/execute/async'), { script, args });
  }

  // The first element that a CSS selector finds; throws when there is none.
  async element(selector) {
    const found = await this.driver.request('POST', this.path('/element'), { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  // A click as the user makes it: WebDriver scrolls the element into view,
  // checks that nothing covers it and sends the mouse press and release.
  async click(selector) {
    const id = await this.element(selector);
    await this.driver.request('POST', this.path(`/element/${id}/click`), {});
  }

  // Presses and releases each key in turn at whatever has the focus, as a
  // keyboard would; KEYS has the codes of keys that are not characters.
  async pressKeys(...keys) {
    const actions = keys.flatMap((value) => [
      { type: 'keyDown', value },
      { type: 'keyUp', value },
    ]);
    await this.driver.request('POST', this.path('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.driver.request('DELETE', this.path('/actions'));
  }

  // Invokes a command through the page's bridge, as the page itself does.
  // {ok: true, value} or {ok: false, error} with the rejection as it arrived.
  async call(cmd, args) {
    return this.execute(
      `const [cmd, args] = arguments;
       return window.__SHELL__.invoke(cmd, args).then(
         (value) => ({ ok: true, value: value === undefined ? null : value }),
         (error) => ({ ok: false, error: typeof error === 'string' ? error : (error && error.message) ?? String(error),
                       errorType: typeof error }));`,
      cmd,
      args === undefined ? {} : args,
    );
  }

  // Subscribes inside the page; the returned reader tells what has arrived so
  // far, each as {name, arg} where arg is what the page's handler received.
  async collectEvents(names) {
    const key = `__e2eEvents_${Math.random().toString(36).slice(2)}`;
    await this.execute(
      `const [key, names] = arguments;
       const seen = (window[key] = []);
       return Promise.all(names.map((name) => window.__SHELL__.listen(name, (arg) => seen.push({ name, arg }))))
         .then(() => null);`,
      key,
      names,
    );
    const session = this;
    return {
      async read() {
        return session.execute(`return window[arguments[0]] || null;`, key);
      },
      async waitFor(count = 1, timeoutMs = 5000) {
        return session.waitFor(`return (window[arguments[0]] || []).length >= arguments[1];`, {
          args: [key, count],
          timeoutMs,
        }).then(() => this.read());
      },
    };
  }

  // Polls a predicate written as a function body until it returns a truthy
  // value; returns that value, or throws with the predicate in the message.
  async waitFor(predicate, { args = [], timeoutMs = 10000, intervalMs = 50 } = {}) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.execute(predicate, ...args);
        if (last) return last;
      } catch (err) {
        last = err;
      }
      if (Date.now() > end) {
        throw new Error(`waitFor timed out after ${timeoutMs} ms: ${predicate} (last: ${last})`);
      }
      await new Promise((r) => setTimeout(r, intervalMs));
    }
  }

  // What the program's window shows once the page has painted what it has
  // (two animation frames, so the picture is not a stale one). Read from X,
  // not through WebDriver: the driver's screenshot command never answers
  // when WebKit's hardware acceleration is off, as it is in the program.
  async screenshot(path) {
    await this.executeAsync(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));',
    );
    const win = await windowOfPid(this.driver.desktop, this.program.pid);
    if (!win) throw new Error(`no window titled "Kalvora" belongs to process ${this.program.pid}`);
    if (!win.mapped) throw new Error(`window ${win.id} is not shown: nothing to take a picture of`);
    const picture = await grabWindow(this.driver.desktop, win.id);
    this.lastScreenshot = encodePng(picture);
    if (path) await writeFile(path, this.lastScreenshot);
    return picture;
  }

  async screenshotPng() {
    await this.screenshot();
    return this.lastScreenshot;
  }

  async close() {
    try {
      await this.driver.request('DELETE', this.path(''), undefined, 5000);
    } catch {
      /* the program may already be gone */
    }
  }
}
