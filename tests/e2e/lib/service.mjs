// The local Kalvora service on the port the test build is compiled against.
// That port is fixed, so every test file that needs the service holds an
// exclusive lock on it for as long as its service runs (ports.mjs): files
// run by the same or by another test runner (another checkout's tests, say)
// wait for one another instead of failing on a taken port.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { firstLine, stopProcess } from './desktop.mjs';
import { lockPort } from './ports.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

// The values of the e2e build (CMakePresets.json).
export const PORT = 47801;
export const SERVICE = `https://127.0.0.1:${PORT}`;
export const APP_ID = 'app.kalvora.DesktopE2E';

export class Service {
  constructor({ child, info, ca, stateDir, unlock }) {
    this.child = child;
    this.caFile = info.caFile;
    this.ca = ca;
    this.url = info.url;
    this.stateDir = stateDir;
    this.unlock = unlock;
  }

  async stop() {
    this.child.stdin.end();
    await stopProcess(this.child);
    await rm(this.stateDir, { recursive: true, force: true });
    await this.unlock();
  }

  // One HTTPS exchange with the service, trusting only its own CA.
  fetch(method, path, body) {
    return new Promise((resolveP, reject) => {
      const payload = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      const req = https.request(
        {
          host: '127.0.0.1',
          port: PORT,
          method,
          path,
          ca: this.ca,
          headers: payload ? { 'content-type': 'application/json', 'content-length': payload.length } : {},
          timeout: 10000,
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => resolveP({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
        },
      );
      req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer`)));
      req.on('error', reject);
      req.end(payload ?? undefined);
    });
  }

  async control(method, path, body) {
    const res = await this.fetch(method, `/__control/${path}`, body);
    assert.equal(res.status, 200, `${method} /__control/${path}: ${res.text}`);
    return JSON.parse(res.text);
  }

  // What the service has seen, less the requests for the paths in `without`.
  async requests(without = []) {
    return (await this.control('GET', 'requests')).requests.filter((r) => !without.includes(r.path));
  }

  script(answers) {
    return this.control('POST', 'script', answers);
  }

  reset() {
    return this.control('POST', 'reset');
  }

  // What a browser does with a sign-in start address: load the service's
  // page and follow its link back to the program. Returns the page's answer
  // and the kalvora link, HTML entities decoded.
  async followSignInPage(url) {
    const { pathname, search } = new URL(url);
    const page = await this.fetch('GET', pathname + search);
    const href = /<a id="open-app" href="([^"]*)"/.exec(page.text)?.[1] ?? null;
    const link =
      href && href.replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n))).replace(/&amp;/g, '&');
    return { page, link };
  }

  async waitForRequests(count, timeoutMs = 10000, without = []) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const seen = await this.requests(without);
      if (seen.length >= count) return seen;
      if (Date.now() > end) throw new Error(`the service saw ${seen.length} of ${count} requests: ${JSON.stringify(seen)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

export async function startService({ args = [] } = {}) {
  const unlock = await lockPort(PORT);
  const stateDir = await mkdtemp(join(tmpdir(), 'kalvora-e2e-service-'));
  const child = spawn(
    process.execPath,
    [join(repo, 'tests/service/server.mjs'), '--port', String(PORT), '--state-dir', stateDir, '--exit-on-stdin-close', '--quiet', ...args],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  try {
    let line;
    try {
      line = await firstLine(child, child.stdout, `the local service on port ${PORT}`, 20000);
    } catch (err) {
      err.message += `: ${log}`;
      throw err;
    }
    const info = JSON.parse(line);
    assert.equal(info.url, SERVICE);
    return new Service({ child, info, ca: await readFile(info.caFile), stateDir, unlock });
  } catch (err) {
    await stopProcess(child);
    await rm(stateDir, { recursive: true, force: true });
    await unlock();
    throw err;
  }
}
