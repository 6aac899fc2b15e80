// The bridge between the page and the program as an outsider would try it:
// calls that do not come from the app's own runtime, event payloads that look
// like script, navigation away from the app and requests for devices.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { e2eTest, useDesktop } from './lib/harness.mjs';
import { poll } from './lib/x11.mjs';

const desk = useDesktop();

// Posts straight to the message handler, as anything in the page could.
const RAW_POST = `const [message] = arguments;
  return window.webkit.messageHandlers.shell.postMessage(message).then(
    (reply) => ({ reply: JSON.parse(reply) }), (error) => ({ error: String(error) }));`;

e2eTest(desk, 'bridge: only the injected runtime of the main frame is answered', async (ctx) => {
  const { session } = await ctx.launch();
  const refused = { reply: { err: 'Command set_hotkey not allowed by ACL' } };
  for (const message of [
    { cmd: 'set_hotkey', args: { vk: 20 } },
    { cmd: 'set_hotkey', args: { vk: 20 }, key: 'guessed' },
    { cmd: 'set_hotkey', args: { vk: 20 }, key: '' },
  ]) {
    assert.deepEqual(await session.execute(RAW_POST, message), refused, JSON.stringify(message));
  }

  // Same origin, but a sub-frame: it has the handler and no runtime.
  const fromFrame = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const frame = document.createElement('iframe');
     frame.src = '/index.html';
     frame.onload = () => {
       const w = frame.contentWindow;
       const hasRuntime = typeof w.__SHELL__ !== 'undefined';
       w.webkit.messageHandlers.shell.postMessage({ cmd: 'set_hotkey', args: { vk: 21 } }).then(
         (reply) => done({ hasRuntime, reply: JSON.parse(reply) }), (error) => done({ hasRuntime, error: String(error) }));
     };
     document.body.appendChild(frame);`,
  );
  assert.deepEqual(fromFrame, { hasRuntime: false, reply: { err: 'Command set_hotkey not allowed by ACL' } });

  // Messages of any shape are answered, and nothing changed.
  for (const message of [42, 'set_hotkey', null, [], { cmd: 7 }, { args: 'x' }]) {
    const answer = await session.execute(RAW_POST, message);
    assert.ok(answer.reply?.err || answer.error, `${JSON.stringify(message)} → ${JSON.stringify(answer)}`);
  }
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 165 } });
  // The runtime's own object cannot be replaced by the page.
  assert.equal(await session.execute('window.__SHELL__ = null; return typeof window.__SHELL__.invoke;'), 'function');
});

e2eTest(desk, 'events: payloads reach listeners as values, whatever they hold', async (ctx) => {
  const { session } = await ctx.launch();
  const events = await session.collectEvents(['odd-payload']);
  const payloads = [
    `"); window.__pwned = 1; ("`,
    "'); window.__pwned = 1; ('",
    '</script><script>window.__pwned = 1</script>',
    '\\u0000 back\\slash \u2028 line separator \u0000 nul',
    { nested: ['`${window.__pwned = 1}`', 1.5, null, true], 'key"with"quotes': '\n' },
  ];
  for (const payload of payloads) {
    assert.deepEqual(await session.call('plugin:event|emit', { event: 'odd-payload', payload }), { ok: true, value: null });
  }
  const seen = await events.waitFor(payloads.length);
  assert.deepEqual(
    seen.map((e) => e.arg),
    payloads,
  );
  assert.equal(await session.execute('return window.__pwned === undefined'), true);

  // After unlistening, the page gets no more of them.
  const unlistened = await session.execute(
    `const got = [];
     return window.__SHELL__.listen('once-only', (p) => got.push(p)).then(async (unlisten) => {
       await window.__SHELL__.invoke('plugin:event|emit', { event: 'once-only', payload: 1 });
       await new Promise((r) => setTimeout(r, 200));
       await unlisten();
       await window.__SHELL__.invoke('plugin:event|emit', { event: 'once-only', payload: 2 });
       await new Promise((r) => setTimeout(r, 200));
       return got;
     });`,
  );
  assert.deepEqual(unlistened, [1]);
});

e2eTest(desk, 'page: stays on the app, and device requests are refused', async (ctx) => {
  const { session } = await ctx.launch();
  await session.execute(`location.href = 'https://example.com/elsewhere'; return null;`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await session.execute('return location.href'), 'app://localhost/');
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 165 } });

  const media = await session.execute(
    `if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return 'unavailable';
     return navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name);`,
  );
  assert.notEqual(media, 'granted');
  const geo = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     if (!navigator.geolocation) return done('unavailable');
     navigator.geolocation.getCurrentPosition(() => done('granted'), (e) => done('refused:' + e.code));`,
  );
  assert.notEqual(geo, 'granted');
});

// What the start-up benchmark reads: "[shell] first-frame" once the view the
// selector names is in the page (or after load without one), whatever
// characters the selector holds, and a bad selector costs only the trace.
e2eTest(desk, 'start-up trace: the first frame is reported once the named view is shown', async (ctx) => {
  const frames = `const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));`;
  const firstFrames = async (program) => (await program.stderr()).match(/^\[shell\] first-frame \d+$/gm) ?? [];
  for (const { view, reported } of [
    { view: undefined, reported: 'after load' },
    { view: 'main.app[data-traced="yes"]', reported: 'when shown' },
    { view: "main.app[data-traced='y\\65s']", reported: 'when shown' },
    { view: 'main.app[', reported: 'never' },
  ]) {
    const env = { KALVORA_TRACE_STARTUP: '1', ...(view === undefined ? {} : { KALVORA_TRACE_FIRST_VIEW: view }) };
    const { program, session } = await ctx.launch({ env });
    await session.executeAsync(frames);
    if (reported === 'after load') {
      await session.waitFor('return document.readyState === "complete"');
    } else {
      assert.deepEqual(await firstFrames(program), [], `${view}: reported before the view was shown`);
      await session.execute('document.querySelector("main.app").dataset.traced = "yes";');
      await session.executeAsync(frames);
    }
    if (reported === 'never') {
      assert.deepEqual(await firstFrames(program), [], view);
      assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 165 } }, `${view}: the bridge still works`);
    } else {
      const end = Date.now() + 5000;
      while ((await firstFrames(program)).length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      assert.equal((await firstFrames(program)).length, 1, `${view}: one first-frame line`);
    }
    await program.stop();
  }
});

e2eTest(desk, "console: the page's warnings and errors reach standard error, one line each with their tag", async (ctx) => {
  // The settings folder cannot be made, so the page's set_locale at start fails.
  await writeFile(join(ctx.profile.configHome, 'kalvora'), 'not a folder');
  const { program, session } = await ctx.launch();
  await session.execute(
    `console.warn('[account]', 'request failed: two', 'parts');
     console.error(new TypeError('bad thing'));
     console.error('line one\\nline two', { n: 1 });
     console.log('[quiet] the log level stays in the page');`,
  );
  const expected = [
    '[account] request failed: two parts',
    '[page] TypeError: bad thing',
    '[page] line one line two {"n":1}',
  ];
  const consoleLines = async () =>
    (await program.stderr()).split('\n').filter((l) => /^\[(locale|account|page|quiet)\]/.test(l));
  const lines = await poll(consoleLines, (l) => l.length >= expected.length + 1);
  assert.match(lines[0] ?? '', /^\[locale\] create config dir: \S/, 'the failed set_locale of the start');
  assert.deepEqual(lines.slice(1), expected);
});
