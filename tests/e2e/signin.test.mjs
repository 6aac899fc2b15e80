// Sign-in through the real program: deep links from a second launch or the
// start command, the token in a real gnome-keyring on the desktop's own bus,
// the account call to the local Kalvora service and what the page shows.
// The test build talks to the service on a fixed port: the harness's
// useService() holds that port for this file while it runs.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { before } from 'node:test';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { clearEntries, gdbus, storedToken, tokenEntries as keyringEntries } from './lib/keyring.mjs';
import { APP_ID, SERVICE } from './lib/service.mjs';
import { pageView, waitForView } from './lib/views.mjs';
import { poll } from './lib/x11.mjs';

const MANAGE_URL = `${SERVICE}/site/en/dashboard/plans`;
// What the local service answers for its built-in account, as get_account maps it.
const DEMO_ACCOUNT = {
  success: true,
  email: 'demo@kalvora.test',
  name: 'Demo User',
  plan: 'free',
  planLabel: 'Free',
  usageMinutes: 12.5,
  limitMinutes: 30,
  manageUrl: MANAGE_URL,
};
const PAGE_EVENTS = ['deep-link://new-url', 'auth-changed', 'hotkey-press', 'hotkey-release', 'transcription-result'];

const desk = useDesktop({ keyring: true });
const bare = useDesktop(); // a bus with no secret store at all
const lockable = useDesktop({ keyring: true }); // a keyring of its own, to be locked
const svc = useService();
let service;

before(async () => {
  service = await svc.ready();
});

const control = (method, path, body) => service.control(method, path, body);
// Every start of the program asks the update endpoint once as well; these
// tests are about the account calls.
const UPDATE_CHECK = '/api/update/check';
const requests = () => service.requests([UPDATE_CHECK]);
const script = (answers) => service.script(answers);
const waitForRequests = (count, timeoutMs) => service.waitForRequests(count, timeoutMs, [UPDATE_CHECK]);

const headerValues = (request, name) =>
  request.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);

// The one account call of a signed-in client, carrying exactly this token.
function assertAccountCall(request, token) {
  assert.deepEqual(
    { method: request.method, path: request.path, query: request.query, bodyLength: request.bodyLength },
    { method: 'GET', path: '/api/account', query: '', bodyLength: 0 },
  );
  assert.deepEqual(headerValues(request, 'authorization'), [`Bearer ${token}`]);
  assert.deepEqual(headerValues(request, 'x-client-app'), ['kalvora']);
}

const tokenEntries = (desktop) => keyringEntries(desktop, APP_ID);

// Every test starts signed out, with a service that has seen nothing.
async function fresh(desktop) {
  await (await svc.ready()).reset();
  if (desktop) await clearEntries(desktop, APP_ID);
}

// ---------------------------------------------------------------------------
// The page.

// A distinctive random core, so that a leak of any part of the token shows,
// with the characters that must survive the URL's encoding.
function newToken() {
  const core = randomBytes(12).toString('hex');
  return { core, token: `e2e-${core}+/=` };
}
const callbackUrl = (token) => `kalvora://auth/callback?token=${encodeURIComponent(token)}`;

// The lines under the sign-in buttons: {note, error}, null where absent.
const signInLines = (session) =>
  session.execute(`return {
    note: document.querySelector('p.sign-in-note')?.textContent ?? null,
    error: document.querySelector('p.sign-in-error')?.textContent ?? null,
  };`);

async function waitForSignInLines(session, want) {
  const probe = `const want = arguments[0];
    const text = (sel) => document.querySelector(sel)?.textContent ?? null;
    return text('p.sign-in-note') === want.note && text('p.sign-in-error') === want.error;`;
  await session.waitFor(probe, { args: [want] }).catch(async (err) => {
    assert.deepEqual(await signInLines(session), want);
    throw err;
  });
}

async function waitForSignInError(session) {
  await session.waitFor(`return document.querySelector('p.sign-in-error') !== null;`);
  return signInLines(session);
}

const launchOpts = (extra = {}) => ({ ...extra, env: { SSL_CERT_FILE: service.caFile, ...(extra.env ?? {}) } });

// What a sign-in button does before the browser opens: ask for the start
// address, which starts the sign-in whose link back is then accepted.
async function startSignIn(session) {
  assert.deepEqual(await session.call('auth_login_url'), { ok: true, value: `${SERVICE}/api/auth/desktop/kalvora/callback` });
}

// The core's one line for each link it refused for want of a sign-in; a
// refusal the signed-in view does not show is seen here.
const REFUSED = '[auth] sign-in link refused: ';
async function refusals(program, count) {
  const lines = await poll(
    async () => (await program.stderr()).split('\n').filter((l) => l.startsWith(REFUSED)),
    (found) => found.length >= count,
    { timeoutMs: 10000 },
  );
  return lines.map((l) => l.slice(REFUSED.length));
}

async function signInByDeepLink(program, session, token, previousRequests = 0) {
  await startSignIn(session);
  const again = await program.launchAgain([callbackUrl(token)]);
  assert.equal(again.status, 0, again.stderr);
  await waitForView(session, 'signed-in');
  const seen = await waitForRequests(previousRequests + 1);
  assertAccountCall(seen.at(-1), token);
}

// ---------------------------------------------------------------------------

e2eTest(desk, 'signed out: no token stored, no account and no request to the service', async (ctx) => {
  await fresh(ctx.desktop);
  const { session } = await ctx.launch(launchOpts());
  assert.equal(await pageView(session), 'signed-out');
  assert.deepEqual(await signInLines(session), { note: null, error: null });
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });
  const account = await session.call('get_account');
  assert.deepEqual([account.ok, account.error, account.errorType], [false, 'not signed in', 'string']);
  // Nothing leaves the machine for a user who is not signed in.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await requests(), []);
  assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [] });
});

e2eTest(desk, 'sign-in: a deep link from a second launch stores the token and loads the account', async (ctx) => {
  await fresh(ctx.desktop);
  const { program, session } = await ctx.launch(launchOpts());
  assert.equal(await pageView(session), 'signed-out');
  const { token } = newToken();

  await signInByDeepLink(program, session, token);
  assert.deepEqual(await signInLines(session), { note: null, error: null });
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: true });
  assert.equal((await tokenEntries(ctx.desktop)).unlocked.length, 1);

  assert.deepEqual(await session.call('get_account'), { ok: true, value: DEMO_ACCOUNT });
  const seen = await requests();
  assert.equal(seen.length, 2, JSON.stringify(seen));
  assertAccountCall(seen[1], token);
  // The page gets the account's keys in the order the program wrote them
  // (read inside the page: the driver's own transport does not keep it).
  assert.deepEqual(
    await session.execute(`return window.__SHELL__.invoke('get_account').then((a) => Object.keys(a));`),
    Object.keys(DEMO_ACCOUNT),
  );

  // While signed in, a link, even after a start, changes nothing: the
  // keyring keeps the first token.
  await startSignIn(session);
  const again = await program.launchAgain([callbackUrl(newToken().token)]);
  assert.equal(again.status, 0, again.stderr);
  assert.deepEqual(await refusals(program, 1), ['already signed in']);
  assert.equal(await pageView(session), 'signed-in');
  assert.equal(await storedToken(ctx.desktop, APP_ID), token);

  // Another account after the page's sign-out: one entry, the new bearer.
  await session.click('.btn-signout-topright');
  await waitForView(session, 'signed-out');
  assert.equal(await storedToken(ctx.desktop, APP_ID), null);
  const second = newToken().token;
  await signInByDeepLink(program, session, second, 3);
  assert.equal(await storedToken(ctx.desktop, APP_ID), second);
  assert.equal((await tokenEntries(ctx.desktop)).unlocked.length, 1);
  assert.deepEqual(await session.call('get_account'), { ok: true, value: DEMO_ACCOUNT });
  assertAccountCall((await waitForRequests(5))[4], second);
});

e2eTest(desk, 'sign-in: a kalvora URL on the first start is handled at first display', async (ctx) => {
  const cases = [
    { name: 'a token', url: (t) => callbackUrl(t), view: 'signed-in', lines: { note: null, error: null } },
    {
      name: 'an error',
      url: () => 'kalvora://auth/callback?error=link%20expired',
      view: 'signed-out',
      lines: { note: null, error: 'sign-in failed: link expired' },
    },
  ];
  for (const c of cases) {
    await fresh(ctx.desktop);
    const { token } = newToken();
    const url = c.url(token);
    // The sign-in was started by the run before: the browser's link starts
    // the program anew.
    const before = await ctx.launch(launchOpts());
    await startSignIn(before.session);
    await before.program.stop();
    const { program, session } = await ctx.launch(launchOpts({ args: [url] }));
    // The launch's own URL is what the page was started with.
    assert.deepEqual(await session.call('plugin:deep-link|get_current'), { ok: true, value: [url] }, c.name);
    assert.equal(await pageView(session), c.view, c.name);
    assert.deepEqual(await signInLines(session), c.lines, c.name);
    if (c.view === 'signed-in') {
      assertAccountCall((await waitForRequests(1))[0], token);
      assert.equal((await tokenEntries(ctx.desktop)).unlocked.length, 1, c.name);
    } else {
      assert.deepEqual(await requests(), [], c.name);
      assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [] }, c.name);
    }
    await program.stop();
  }
});

e2eTest(desk, 'sign-in: refused callbacks show their text and store nothing', async (ctx) => {
  await fresh(ctx.desktop);
  const { program, session } = await ctx.launch(launchOpts());
  const { token } = newToken();
  // Neighbours expect different texts, so the page's line cannot match a
  // text left over from the case before.
  const cases = [
    { url: 'kalvora://auth/callback?error=access%20denied', error: 'sign-in failed: access denied' },
    { url: 'kalvora://auth/callback', error: 'callback did not include a token' },
    // The error wins wherever it stands, even after a good token.
    { url: `${callbackUrl(token)}&error=cancelled+by+user`, error: 'sign-in failed: cancelled by user' },
    { url: 'kalvora://auth/callback?state=xyz', error: 'callback did not include a token' },
    { url: 'kalvora://auth/callback?error=', error: 'sign-in failed: ' },
    { url: 'kalvora://auth/callback?token=%20%09&token=later', error: 'callback did not include a token' },
    { url: 'kalvora://auth/callback?error=%E2%9C%97%20nope&token=x', error: 'sign-in failed: \u2717 nope' },
    { url: `kalvora://auth/callback?Token=${encodeURIComponent(token)}`, error: 'callback did not include a token' },
  ];
  let previous = null;
  for (const c of cases) {
    assert.notEqual(c.error, previous, 'neighbouring cases expect different texts');
    previous = c.error;
    const again = await program.launchAgain([c.url]);
    assert.equal(again.status, 0, again.stderr);
    await waitForSignInLines(session, { note: null, error: c.error });
    assert.equal(await pageView(session), 'signed-out', c.url);
    assert.deepEqual(await session.call('auth_status'), { ok: true, value: false }, c.url);
  }
  assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [] });
  assert.deepEqual(await requests(), []);

  // Signed in, a refused callback leaves the stored token and the view as they
  // were. The core logs only the second's refusal; links are handled in turn.
  await signInByDeepLink(program, session, token);
  for (const url of ['kalvora://auth/callback?error=too%20late', callbackUrl(newToken().token)]) {
    const again = await program.launchAgain([url]);
    assert.equal(again.status, 0, again.stderr);
  }
  assert.deepEqual(await refusals(program, 1), ['no sign-in in progress']);
  assert.equal(await pageView(session), 'signed-in');
  assert.equal(await storedToken(ctx.desktop, APP_ID), token);
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: true });
  assert.deepEqual(await session.call('get_account'), { ok: true, value: DEMO_ACCOUNT });
  assertAccountCall((await waitForRequests(2))[1], token);
});

// Any web page can make the browser open a kalvora link. Without a sign-in
// started here, or while signed in, it changes nothing in the keyring.
e2eTest(desk, 'sign-in links from nowhere: refused without a pending sign-in or while signed in', async (ctx) => {
  await fresh(ctx.desktop);
  const { program, session } = await ctx.launch(launchOpts());
  const attack = (token) => program.launchAgain([callbackUrl(token)]).then((r) => assert.equal(r.status, 0, r.stderr));

  // Signed out, nothing started: the page shows why.
  await attack(newToken().token);
  await waitForSignInLines(session, { note: null, error: 'no sign-in in progress' });
  assert.equal(await storedToken(ctx.desktop, APP_ID), null);

  // The user's own sign-in, through the service's page as a browser does it.
  const { link } = await service.followSignInPage((await session.call('auth_google_login_url')).value);
  const mine = new URL(link).searchParams.get('token');
  assert.equal((await program.launchAgain([link])).status, 0);
  await waitForView(session, 'signed-in');
  assert.equal(await storedToken(ctx.desktop, APP_ID), mine);

  // Signed in: refused, also when the page has just asked for a start address.
  await attack(newToken().token);
  await startSignIn(session);
  await attack(newToken().token);
  assert.deepEqual(await refusals(program, 3), ['no sign-in in progress', 'no sign-in in progress', 'already signed in']);
  assert.equal(await pageView(session), 'signed-in');
  assert.equal(await storedToken(ctx.desktop, APP_ID), mine);

  // The sign-in asked for while signed in ended with that refusal: after the
  // page's sign-out a link still needs a sign-in of its own.
  await session.click('.btn-signout-topright');
  await waitForView(session, 'signed-out');
  await attack(newToken().token);
  await waitForSignInLines(session, { note: null, error: 'no sign-in in progress' });
  assert.deepEqual((await refusals(program, 4)).at(-1), 'no sign-in in progress');
  assert.equal(await storedToken(ctx.desktop, APP_ID), null);
});

e2eTest(desk, 'token store: the token outlives a restart; sign-out removes it, twice is fine', async (ctx) => {
  await fresh(ctx.desktop);
  let { program, session } = await ctx.launch(launchOpts());
  const { token } = newToken();
  await signInByDeepLink(program, session, token);
  await program.stop();

  ({ program, session } = await ctx.launch(launchOpts()));
  assert.equal(await pageView(session), 'signed-in');
  // The page's own account call after its auth_status, with the kept token.
  const seen = await waitForRequests(2);
  assertAccountCall(seen[1], token);
  await control('POST', 'reset');
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: true });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await requests(), [], 'auth_status asks only the store');

  const events = await session.collectEvents(['auth-changed']);
  assert.deepEqual(await session.call('auth_sign_out'), { ok: true, value: null });
  assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [] });
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });
  const account = await session.call('get_account');
  assert.deepEqual([account.ok, account.error], [false, 'not signed in']);
  assert.deepEqual(await session.call('auth_sign_out'), { ok: true, value: null });
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });
  await new Promise((r) => setTimeout(r, 300));
  // The command leaves the page to update itself: no event is sent.
  assert.deepEqual(await events.read(), []);
  assert.deepEqual(await requests(), []);

  // And it stays signed out across a restart.
  await program.stop();
  ({ program, session } = await ctx.launch(launchOpts()));
  assert.equal(await pageView(session), 'signed-out');
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });
});

// The client's own words for a body that is not the expected JSON.
const DECODE_FAILED = 'parse response: error decoding response body';

e2eTest(desk, "account: the service's answers reach the command's result unchanged", async (ctx) => {
  await fresh(ctx.desktop);
  const { program, session } = await ctx.launch(launchOpts());
  const { token } = newToken();
  await signInByDeepLink(program, session, token);
  let count = 1;

  const cases = [
    {
      answer: { status: 401, body: '{"success":false,"error":"token revoked"}' },
      error: 'HTTP 401 Unauthorized: {"success":false,"error":"token revoked"}',
    },
    // Not the transcription's fixed quota text: the account call reads the body.
    { answer: { status: 402, body: 'pay up' }, error: 'HTTP 402 Payment Required: pay up' },
    {
      answer: { status: 500, body: 'database unavailable', contentType: 'text/plain' },
      error: 'HTTP 500 Internal Server Error: database unavailable',
    },
    { answer: { status: 599, body: 'odd' }, error: 'HTTP 599 <unknown status code>: odd' },
    { answer: { status: 503, body: '' }, error: 'HTTP 503 Service Unavailable: ' },
    { answer: { status: 200, body: '<html>maintenance</html>', contentType: 'text/html' }, prefix: DECODE_FAILED },
    { answer: { status: 200, body: '{"success":true,"success":false}' }, prefix: DECODE_FAILED },
    { answer: { status: 200, body: '{"success":null}' }, prefix: DECODE_FAILED },
    { answer: { status: 200, body: '{"success":true,"usage":{"minutesUsed":"12"}}' }, prefix: DECODE_FAILED },
    { answer: { status: 200, body: '{"success":true,"user":{"email":' }, prefix: DECODE_FAILED },
    { answer: { dropConnection: true }, prefix: 'request failed: ' },
    {
      answer: { status: 200, body: {} },
      value: { ...DEMO_ACCOUNT, success: false, email: null, name: null, usageMinutes: 0, limitMinutes: 30 },
    },
    {
      answer: {
        status: 200,
        body: {
          success: true,
          user: { email: null, name: 'Ada' },
          usage: { minutesUsed: 3.25 },
          subscription: { plan: 'premium' },
          extra: [1, 2],
        },
      },
      value: { ...DEMO_ACCOUNT, email: null, name: 'Ada', plan: 'premium', planLabel: 'Premium', usageMinutes: 3.25, limitMinutes: 0 },
    },
    {
      answer: { status: 201, body: { subscription: { plan: 'Premium' }, usage: { minutesUsed: 1e-7, minuteLimit: 600 } } },
      value: { ...DEMO_ACCOUNT, success: false, email: null, name: null, plan: 'Premium', usageMinutes: 1e-7, limitMinutes: 600 },
    },
  ];
  for (const c of cases) {
    const what = JSON.stringify(c.answer);
    await script({ path: '/api/account', ...c.answer });
    const reply = await session.call('get_account');
    count += 1;
    assertAccountCall((await waitForRequests(count))[count - 1], token);
    if (c.value) {
      assert.deepEqual(reply, { ok: true, value: c.value }, what);
      continue;
    }
    assert.equal(reply.ok, false, `${what}: ${JSON.stringify(reply)}`);
    assert.equal(reply.errorType, 'string', what);
    if (c.error) assert.equal(reply.error, c.error, what);
    else assert.ok(reply.error.startsWith(c.prefix) && reply.error.length > c.prefix.length, `${what}: ${reply.error}`);
  }
  assert.deepEqual((await control('GET', 'state')).pendingScripts, { '/api/account': 0 });
  // None of these answers, the 401 included, signed the user out.
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: true });
  assert.equal((await tokenEntries(ctx.desktop)).unlocked.length, 1);
  assert.equal(await pageView(session), 'signed-in');
});

e2eTest(desk, "account: a service whose certificate the program does not trust is never asked", async (ctx) => {
  await fresh(ctx.desktop);
  // No SSL_CERT_FILE: the system's trust store, which knows nothing of the test CA.
  const { program, session } = await ctx.launch();
  const { token } = newToken();
  await startSignIn(session);
  const again = await program.launchAgain([callbackUrl(token)]);
  assert.equal(again.status, 0, again.stderr);
  await waitForView(session, 'signed-in');
  const reply = await session.call('get_account');
  assert.equal(reply.ok, false, JSON.stringify(reply));
  assert.ok(reply.error.startsWith('request failed: ') && reply.error.length > 'request failed: '.length, reply.error);
  assert.deepEqual(await requests(), []);
});

e2eTest(bare, 'no secret store on the bus: the status call fails, the page is signed out', async (ctx) => {
  await fresh(null);
  const { program, session } = await ctx.launch(launchOpts());
  assert.equal(await pageView(session), 'signed-out');
  // The failing status is not an error the page shows.
  assert.deepEqual(await signInLines(session), { note: null, error: null });

  const status = await session.call('auth_status');
  assert.equal(status.ok, false, JSON.stringify(status));
  assert.ok(status.error.startsWith('keyring entry: ') && status.error.length > 'keyring entry: '.length, status.error);
  // The store's failure, not "not signed in", and no request without a token.
  assert.deepEqual(await session.call('get_account'), status);
  assert.deepEqual(await session.call('auth_sign_out'), status);

  const { token } = newToken();
  await startSignIn(session);
  const again = await program.launchAgain([callbackUrl(token)]);
  assert.equal(again.status, 0, again.stderr);
  await waitForSignInLines(session, { note: null, error: status.error });
  assert.equal(await pageView(session), 'signed-out');
  assert.deepEqual(await requests(), []);
});

e2eTest(lockable, 'a locked secret store: not signed out, and nothing can be changed', async (ctx) => {
  await fresh(ctx.desktop);
  let { program, session } = await ctx.launch(launchOpts());
  const { token } = newToken();
  await signInByDeepLink(program, session, token);
  await program.stop();
  const [item] = (await tokenEntries(ctx.desktop)).unlocked;
  await gdbus(ctx.desktop, [
    '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.Lock', "[objectpath '/org/freedesktop/secrets/collection/login']",
  ]);
  assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [item] });
  await control('POST', 'reset');

  ({ program, session } = await ctx.launch(launchOpts()));
  assert.equal(await pageView(session), 'signed-out');
  const status = await session.call('auth_status');
  assert.equal(status.ok, false, JSON.stringify(status));
  assert.ok(/^keyring (entry|get): ./.test(status.error), status.error);
  assert.deepEqual(await session.call('get_account'), status);
  const signOut = await session.call('auth_sign_out');
  assert.equal(signOut.ok, false, JSON.stringify(signOut));
  assert.ok(/^keyring (entry|delete): ./.test(signOut.error), signOut.error);

  await startSignIn(session);
  const again = await program.launchAgain([callbackUrl(newToken().token)]);
  assert.equal(again.status, 0, again.stderr);
  const lines = await waitForSignInError(session);
  // Whether someone is signed in cannot be read, so nothing is stored.
  assert.ok(/^keyring (entry|get|set): ./.test(lines.error), lines.error);
  assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [item] });
  assert.deepEqual(await requests(), []);
});

// Every file under a folder, for a search of its bytes.
async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await filesUnder(path)));
    else if (entry.isFile()) out.push(path);
  }
  return out;
}

e2eTest(desk, 'the token stays out of the log, the files, the command results and the events', async (ctx) => {
  await fresh(ctx.desktop);
  const { core, token } = newToken();
  const url = callbackUrl(token);
  const leaks = (value) => JSON.stringify(value).includes(core);

  let { program, session } = await ctx.launch(launchOpts());
  let events = await session.collectEvents(PAGE_EVENTS);
  const results = [];
  const call = async (cmd, args) => {
    const reply = await session.call(cmd, args);
    results.push({ cmd, reply });
    return reply;
  };
  await signInByDeepLink(program, session, token);
  const pageCommands = [
    ['auth_status'],
    ['get_account'],
    ['get_hotkey'],
    ['get_locale'],
    ['set_locale', { locale: 'en' }],
    ['set_hotkey', { vk: 162 }],
    ['auth_login_url'],
    ['auth_google_login_url'],
  ];
  for (const [cmd, args] of pageCommands) await call(cmd, args);
  await script({ path: '/api/account', status: 401, body: '{"error":"expired"}' });
  await call('get_account');
  await call('auth_handle_callback_url', { url });
  assert.deepEqual(results.at(-1).reply, { ok: false, error: 'already signed in', errorType: 'string' });
  assert.deepEqual(results.find((r) => r.cmd === 'auth_status').reply, { ok: true, value: true });
  // Only the URL itself carries it, which also shows that the search sees it.
  const received = await events.read();
  assert.deepEqual(received, [{ name: 'deep-link://new-url', arg: [url] }]);
  assert.ok(leaks(received));

  // A restart with the URL on the command line, then sign-out.
  await program.stop();
  ({ program, session } = await ctx.launch(launchOpts({ args: [url] })));
  events = await session.collectEvents(PAGE_EVENTS);
  await waitForView(session, 'signed-in');
  for (const [cmd, args] of pageCommands) await call(cmd, args);
  await call('auth_sign_out');
  await call('get_account');
  assert.deepEqual(await events.read(), []);

  for (const r of results) assert.ok(!leaks(r.reply), `${r.cmd} answered ${JSON.stringify(r.reply)}`);

  // What the page shows or keeps.
  const page = await session.execute(
    `return { html: document.documentElement.outerHTML, storage: JSON.stringify({ ...localStorage }), title: document.title };`,
  );
  assert.ok(!leaks(page), 'the page shows or keeps no token');

  await program.stop();
  for (const app of ctx.apps) {
    const stderr = await app.program.stderr();
    assert.ok(!stderr.includes(core), `standard error of ${app.program.stderrPath} carries the token:\n${stderr}`);
  }
  const settings = await readFile(join(ctx.profile.configHome, 'kalvora', 'config.json'), 'utf8');
  assert.equal(JSON.parse(settings).hotkey_vk, 162, settings);
  // Settings, desktop entries, MIME defaults, WebKit's storage and caches.
  const files = [];
  for (const dir of [ctx.profile.home, ctx.profile.configHome, ctx.profile.dataHome, ctx.profile.cacheHome]) {
    files.push(...(await filesUnder(dir)));
  }
  assert.ok(files.length > 2, `the profile holds files: ${files}`);
  for (const file of files) {
    if ((await stat(file)).size > 64 * 1024 * 1024) continue;
    const bytes = await readFile(file);
    assert.ok(!bytes.includes(core), `${file} holds the token`);
    assert.ok(!bytes.includes(Buffer.from(core, 'utf16le')), `${file} holds the token (UTF-16)`);
  }
});

e2eTest(desk, 'sign-in start addresses: the service page they lead to signs the program in', async (ctx) => {
  await fresh(ctx.desktop);
  const { program, session } = await ctx.launch(launchOpts());
  const starts = [
    { cmd: 'auth_login_url', url: `${SERVICE}/api/auth/desktop/kalvora/callback` },
    { cmd: 'auth_google_login_url', url: `${SERVICE}/api/auth/desktop/google` },
  ];
  for (const s of starts) assert.deepEqual(await session.call(s.cmd), { ok: true, value: s.url }, s.cmd);
  // Asking for an address neither calls the service nor touches the store.
  assert.deepEqual(await requests(), []);
  assert.deepEqual(await tokenEntries(ctx.desktop), { unlocked: [], locked: [] });

  let count = 0;
  for (const [i, s] of starts.entries()) {
    // What the browser does: load the page, follow its link to the program.
    const { page, link } = await service.followSignInPage((await session.call(s.cmd)).value);
    assert.equal(page.status, 200, page.text);
    assert.ok(link, page.text);
    const issued = (await control('GET', 'state')).issuedTokens;
    assert.equal(issued.length, i + 1);
    assert.equal(link, callbackUrl(issued[i]));

    const again = await program.launchAgain([link]);
    assert.equal(again.status, 0, again.stderr);
    await waitForView(session, 'signed-in');
    count += 2; // the page load, then the page's account call
    assertAccountCall((await waitForRequests(count))[count - 1], issued[i]);
    assert.deepEqual(await session.call('auth_status'), { ok: true, value: true }, s.cmd);
    assert.equal((await tokenEntries(ctx.desktop)).unlocked.length, 1);
    assert.deepEqual(await session.call('get_account'), { ok: true, value: DEMO_ACCOUNT }, s.cmd);
    count += 1;
    assertAccountCall((await waitForRequests(count))[count - 1], issued[i]);
    if (i === 0) {
      assert.deepEqual(await session.call('auth_sign_out'), { ok: true, value: null });
      assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });
    }
  }
});
