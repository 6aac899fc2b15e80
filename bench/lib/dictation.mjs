// What the hotkey benchmarks of X11 and sway share: the sign-in, one
// dictation by key with its times, the page's dictation events timed in the
// page, requests to the service as floors, a short poll and the table of
// results.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { PORT } from '../../tests/e2e/lib/service.mjs';
import { median } from './proc.mjs';

export { median };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
// agent's open one; resolves with the milliseconds from its start to its
// head at the service (found in the service's log by a query of its own, so
// that the page's requests in between do not count).
let floorCount = 0;
export async function floorRequest(service, bytes, agent = false) {
  const query = `?floor=${(floorCount += 1)}`;
  const started = await new Promise((resolve, reject) => {
    const at = now();
    const req = https.request(
      { host: '127.0.0.1', port: PORT, method: 'POST', path: `/api/bench-floor${query}`, ca: service.ca, agent },
      (res) => {
        res.resume();
        res.on('end', () => resolve(at));
      },
    );
    req.on('error', reject);
    req.end(Buffer.alloc(bytes));
  });
  const logged = (await service.requests()).find((r) => r.path === '/api/bench-floor' && r.query === query);
  return logged.receivedAt - started;
}

// Signs the program in as the page's button does: a sign-in started, then
// the link back; resolves once the page shows the signed-in view.
export async function signIn(program, session) {
  await session.call('auth_login_url');
  const again = await program.launchAgain(['kalvora://auth/callback?token=bench-token']);
  if (again.status !== 0) throw new Error(`sign-in failed: ${again.stderr}`);
  await session.waitFor(`return document.querySelector('main.app .status-card') !== null;`);
}

// One dictation by `key` through `press(what, key)`, which answers with the
// time the display server had the key: pressed, held `holdMs`, let go.
// Resolves with wall-clock times: `down` and `up` (the key), `capture` (the
// page's "hotkey-press"), `result` (its "transcription-result"), and the
// upload's `request` as the service logged it. `whileHeld` runs once capture
// runs, `beforeUp` just before the key goes up. The page must record its
// events (RECORD_EVENTS).
export async function dictate({ session, service, press, key, holdMs = 300, whileHeld, beforeUp }) {
  const before = (await eventTimes(session))['hotkey-press'].length;
  const requestsBefore = (await service.requests()).length;
  const down = await press('down', key);
  const capture = await until(async () => (await eventTimes(session))['hotkey-press'][before], 'hotkey-press');
  await whileHeld?.();
  await sleep(holdMs);
  await beforeUp?.();
  const up = await press('up', key);
  const upload = (requests) => requests.slice(requestsBefore).find((r) => r.path === '/api/ai/transcribe');
  const request = await until(async () => upload(await service.requests()), 'the upload');
  const result = await until(async () => (await eventTimes(session))['transcription-result'][before], 'the result');
  return { down, capture, up, request, result };
}

// Prints the heading of a table of medians, and gives the function that
// prints a row: the program's median, the floor's, and their ratio.
export function table(title, width) {
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`${title}; load ${load}`);
  console.log(`${''.padEnd(width)} ${'program'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(7)}`);
  const ms = (x) => `${x.toFixed(1)} ms`;
  return (name, ours, floor) =>
    console.log(`${name.padEnd(width)} ${ms(median(ours)).padStart(10)} ${ms(median(floor)).padStart(10)} ${(median(ours) / median(floor)).toFixed(2).padStart(7)}`);
}
