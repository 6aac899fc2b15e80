// What the hotkey benchmarks of X11 and sway share: the page's dictation
// events timed in the page, a request to the service as the floor of an
// upload, and a short poll.
import https from 'node:https';
import { PORT } from '../../tests/e2e/lib/service.mjs';

export { median } from './proc.mjs';

export const now = () => performance.timeOrigin + performance.now();

export async function until(probe, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}

// Wall-clock times of the page's dictation events, taken in the page.
export const RECORD_EVENTS = `
  window.__bench = { 'hotkey-press': [], 'hotkey-release': [], 'transcription-result': [] };
  return Promise.all(Object.keys(window.__bench).map((name) =>
    window.__SHELL__.listen(name, () => window.__bench[name].push(performance.timeOrigin + performance.now()))))
    .then(() => null);`;
export const eventTimes = (session) => session.execute('return window.__bench;');

// Each text the account card's usage line shows, with when it came.
export const RECORD_USAGE = `
  window.__usage = [];
  let last = null;
  const note = () => {
    const text = document.querySelector('.account-usage')?.textContent ?? null;
    if (text !== last) {
      last = text;
      window.__usage.push({ at: performance.timeOrigin + performance.now(), text: text ?? '' });
    }
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  note();
  return null;`;
export const usageTimes = (session) => session.execute('return window.__usage;');

// The account read, on the agent's open connection; resolves with the
// milliseconds from the request to the whole answer.
export function accountRequest(service, token, agent) {
  return new Promise((resolve, reject) => {
    const started = now();
    const req = https.request(
      { host: '127.0.0.1', port: PORT, path: '/api/account', ca: service.ca, agent, headers: { authorization: `Bearer ${token}` } },
      (res) => {
        res.resume();
        res.on('end', () => resolve(now() - started));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// A request of `bytes` to the service, on a fresh TLS connection or on the
// agent's open one; resolves with when it was started.
export function floorRequest(service, bytes, agent = false) {
  return new Promise((resolve, reject) => {
    const started = now();
    const req = https.request(
      { host: '127.0.0.1', port: PORT, method: 'POST', path: '/api/bench-floor', ca: service.ca, agent },
      (res) => {
        res.resume();
        res.on('end', () => resolve(started));
      },
    );
    req.on('error', reject);
    req.end(Buffer.alloc(bytes));
  });
}
