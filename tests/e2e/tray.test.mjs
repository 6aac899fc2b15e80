// The tray icon of the real program, seen by a StatusNotifierWatcher and host
// of our own on the private desktop's bus: its tooltip and pixels through the
// dictation cycle, its menu and clicks, hosts that come late, go away, refuse
// or call with nonsense, and a desktop with no tray at all.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { e2eTest, useDesktop } from './lib/harness.mjs';
import { clearEntries, tokenEntries } from './lib/keyring.mjs';
import { decodePng } from './lib/png.mjs';
import { startPulse } from './lib/pulse.mjs';
import { menuItems, pixmapRgba, startTrayHost, startXTray, xclick } from './lib/tray.mjs';
import { coverWith, findWindows, grabWindow, inputFocus, poll, requestClose, stackingOrder, windowInfo } from './lib/x11.mjs';
import { APP_ID } from './lib/service.mjs';

const desk = useDesktop({ keyring: true });

// One private PulseAudio server for the file's tests that record, started
// by the first of them.
let pulse = null;
const microphone = () => (pulse ??= startPulse());
after(async () => {
  if (pulse) await (await pulse).stop();
});

const ITEM = 'org.kde.StatusNotifierItem';
const DBUSMENU = 'com.canonical.dbusmenu';
const TOOLTIP = {
  idle: 'Kalvora \u2014 idle',
  recording: 'Kalvora \u2014 recording\u2026',
  transcribing: 'Kalvora \u2014 transcribing\u2026',
};
const PNG = { idle: '/tray-default.png', recording: '/tray-recording.png', transcribing: '/tray-transcribing.png' };

// A host of this test's own, stopped with the test.
async function trayHost(ctx, t, options) {
  const host = await startTrayHost(ctx.desktop, options);
  t.after(() => host.stop());
  return host;
}

// The image the page itself shows for `state`, fetched by the page from its
// own compiled-in assets.
async function pageImage(session, state) {
  const base64 = await session.execute(
    `return fetch(arguments[0]).then((r) => r.arrayBuffer()).then((b) => {
       let s = '';
       for (const x of new Uint8Array(b)) s += String.fromCharCode(x);
       return btoa(s);
     });`,
    PNG[state],
  );
  return decodePng(Buffer.from(base64, 'base64'));
}

function assertSamePixels(actual, expected, what) {
  assert.deepEqual([actual.width, actual.height], [expected.width, expected.height], `${what}: size`);
  const a = Buffer.from(actual.rgba);
  const e = Buffer.from(expected.rgba);
  if (a.equals(e)) return;
  for (let i = 0; i < e.length; i += 4) {
    if (!a.subarray(i, i + 4).equals(e.subarray(i, i + 4))) {
      const p = i / 4;
      assert.fail(
        `${what}: pixel (${p % expected.width}, ${Math.floor(p / expected.width)}) is ` +
          `${[...a.subarray(i, i + 4)]}, the page shows ${[...e.subarray(i, i + 4)]}`,
      );
    }
  }
}

// What the host sees of the item: tooltip text and pixels.
async function trayLooks(host, item) {
  const props = await host.props(item);
  const [iconName, iconPixmaps, title, description] = props.ToolTip;
  assert.deepEqual([iconName, iconPixmaps, description], ['', [], ''], 'tooltip carries only its text');
  return { tooltip: title, image: pixmapRgba(props) };
}

async function assertState(host, item, session, state, what) {
  const looks = await trayLooks(host, item);
  assert.equal(looks.tooltip, TOOLTIP[state], `${what}: tooltip`);
  assertSamePixels(looks.image, await pageImage(session, state), `${what}: image`);
}

// The menu's item id for a label.
async function menuId(host, item, label) {
  const entry = menuItems(await host.layout(item)).find((e) => e.label === label);
  assert.ok(entry, `menu has "${label}"`);
  return entry.id;
}

const clickMenu = (host, item, id) =>
  host.call(item, { path: '/MenuBar', interface: DBUSMENU, method: 'Event', signature: 'isvu', args: [id, 'clicked', 0, 0] });

const callItem = (host, item, method, signature, args) =>
  host.call(item, { interface: ITEM, method, signature, args });

// A host's reply without its request number.
const answer = ({ ok, value, error, message }) => (ok ? { ok, value } : { ok, error, message });
const DONE = { ok: true, value: null };

// In-process events, emitted through the page's bridge as any emitter would.
const emit = (session, event, payload = null) => session.call('plugin:event|emit', { event, payload });

// The program's main window, found while it is shown and followed by its id
// afterwards (the XEmbed tray icon is another top-level window of ours).
async function mainWindow(ctx, program) {
  const shown = async () => {
    for (const w of await findWindows(ctx.desktop, 'Kalvora')) {
      if (!w.mapped) continue;
      const prop = await ctx.desktop.run('xprop', ['-id', w.id, '_NET_WM_PID']).catch(() => '');
      if (Number(prop.match(/= (\d+)/)?.[1]) === program.pid) return w;
    }
    return null;
  };
  const win = await poll(shown, (w) => w !== null);
  assert.ok(win, 'the main window is shown');
  return win;
}

const windowNow = (ctx, win) => windowInfo(ctx.desktop, win.id);
const windowUntil = (ctx, win, accept) => poll(() => windowNow(ctx, win), accept);

async function hide(ctx, program) {
  const win = await mainWindow(ctx, program);
  await requestClose(ctx.desktop, win.id);
  assert.equal((await windowUntil(ctx, win, (w) => !w.mapped)).mapped, false, 'window hidden by its close request');
  return win;
}

// The 32 x 32 image of the window's _NET_WM_ICON, as straight RGBA.
async function windowIcon(ctx, win) {
  // Cardinals as numbers: xprop would draw this property as text art.
  const out = await ctx.desktop.run('xprop', ['-id', win.id, '-notype', '-f', '_NET_WM_ICON', '32c', ' = $0+\n', '_NET_WM_ICON']);
  const values = out.slice(out.indexOf('=') + 1).split(/[\s,]+/).filter(Boolean).map(Number);
  const [width, height] = values;
  const rgba = Buffer.alloc(width * height * 4);
  values.slice(2, 2 + width * height).forEach((argb, i) => {
    rgba[i * 4] = (argb >>> 16) & 0xff;
    rgba[i * 4 + 1] = (argb >>> 8) & 0xff;
    rgba[i * 4 + 2] = argb & 0xff;
    rgba[i * 4 + 3] = (argb >>> 24) & 0xff;
  });
  return { width, height, rgba };
}

e2eTest(desk, 'at start: idle tooltip and pixels, the window icon, and the three menu items', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { program, session } = await ctx.launch();
  const item = await host.waitForItem();
  assert.match(item, new RegExp(`^org\\.kde\\.StatusNotifierItem-${program.pid}-\\d+/StatusNotifierItem$`));

  const props = await host.props(item);
  assert.deepEqual(
    { Category: props.Category, Status: props.Status, Title: props.Title, ItemIsMenu: props.ItemIsMenu },
    { Category: 'ApplicationStatus', Status: 'Active', Title: 'Kalvora', ItemIsMenu: false },
  );
  await assertState(host, item, session, 'idle', 'at start');
  const idle = await pageImage(session, 'idle');
  assert.deepEqual(idle.pixel(0, 0), [0, 0, 0, 255], 'the idle image is the black square');

  assertSamePixels(await windowIcon(ctx, await mainWindow(ctx, program)), idle, 'window icon');

  const items = menuItems(await host.layout(item));
  assert.deepEqual(
    items.map(({ label, enabled, visible, type, shortcut, children }) => ({ label, enabled, visible, type, shortcut, children })),
    ['Open Kalvora', 'Sign out', 'Quit'].map((label) => ({
      label,
      enabled: true,
      visible: true,
      type: 'standard',
      shortcut: null,
      children: 0,
    })),
  );
  assert.equal(new Set(items.map((i) => i.id)).size, 3, 'three distinct ids');
  assert.equal((await program.stderr()).match(/^\[tray\]/gm), null, 'nothing to say about the tray');
});

e2eTest(desk, 'the cycle: the real state also when dictations overlap, on failure and out of order', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { session } = await ctx.launch();
  const item = await host.waitForItem();

  const failed = { success: false, text: '', error: 'no audio captured' };
  const ok = { success: true, text: 'hello', error: null };
  // The state shown is the real one: recording while a recording runs,
  // transcribing while any released recording has no result, idle otherwise.
  const steps = [
    ['hotkey-press', null, 'recording'],
    ['hotkey-release', null, 'transcribing'],
    ['transcription-result', failed, 'idle'],
    ['hotkey-release', null, 'transcribing'], // a release with no press before it
    ['hotkey-release', null, 'transcribing'], // the same state again; two results pending
    ['transcription-result', ok, 'transcribing'], // one is still pending
    ['transcription-result', ok, 'idle'],
    ['hotkey-press', null, 'recording'],
    ['hotkey-release', null, 'transcribing'],
    ['hotkey-press', null, 'recording'], // the next recording while the first transcribes
    ['transcription-result', ok, 'recording'], // the first result does not end the recording
    ['hotkey-release', null, 'transcribing'],
    ['transcription-result', failed, 'idle'],
    ['transcription-result', failed, 'idle'], // a recording that could not start
  ];
  for (const [event, payload, state] of steps) {
    const before = host.events.filter((e) => e.event === 'signal').length;
    // The listeners have applied both changes by the time the emit returns.
    assert.deepEqual(await emit(session, event, payload), { ok: true, value: null });
    await assertState(host, item, session, state, `after ${event}`);
    const told = await poll(
      () => host.events.filter((e) => e.event === 'signal').slice(before),
      (s) => s.length >= 2,
    );
    assert.deepEqual(told.map((s) => s.member), ['NewToolTip', 'NewIcon'], `after ${event}: tooltip first, then image`);
  }
});

e2eTest(desk, '"Sign out" with the window hidden; "Open Kalvora" then shows the same page', async (ctx, t) => {
  await clearEntries(ctx.desktop, APP_ID);
  const host = await trayHost(ctx, t);
  let { program, session } = await ctx.launch();
  const item = await host.waitForItem();
  // A sign-in started as the page's button starts it, then the link back.
  await session.call('auth_login_url');
  const stored = await session.call('auth_handle_callback_url', { url: 'kalvora://auth/callback?token=tray-e2e-token' });
  assert.deepEqual(stored, { ok: true, value: null });
  assert.equal((await tokenEntries(ctx.desktop, APP_ID)).unlocked.length, 1, 'token stored');
  // The page starts again and finds the token: signed in.
  await session.execute('location.reload()');
  await session.waitFor(`return document.documentElement.dataset.firstDisplay === 'done' && !!document.querySelector('.status-card');`);
  const events = await session.collectEvents(['auth-changed']);
  await session.execute('window.__e2eMark = "kept"');
  const win = await hide(ctx, program);

  assert.deepEqual(answer(await clickMenu(host, item, await menuId(host, item, 'Sign out'))), DONE);
  assert.deepEqual(await events.waitFor(1), [{ name: 'auth-changed', arg: null }]);
  assert.deepEqual(await tokenEntries(ctx.desktop, APP_ID), { unlocked: [], locked: [] }, 'token gone from the store');
  await session.waitFor(`return !!document.querySelector('.sign-in-panel');`);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await windowNow(ctx, win)).mapped, false, 'the window stays hidden');
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });

  // Signing out again with nothing stored still tells the page.
  await clickMenu(host, item, await menuId(host, item, 'Sign out'));
  assert.equal((await events.waitFor(2)).length, 2);

  await clickMenu(host, item, await menuId(host, item, 'Open Kalvora'));
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, 'the same window is shown');
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'focused');
  assert.equal(await session.execute('return window.__e2eMark'), 'kept', 'the page was not reloaded');
  assert.equal(await session.execute(`return !!document.querySelector('.sign-in-panel');`), true);
  assert.equal(program.running, true);
});

// A desktop whose bus has no secret store at all: deleting the token fails.
const noStore = useDesktop();

e2eTest(noStore, '"Sign out" that cannot delete the token says so, shows the window and tells the page nothing', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { program, session } = await ctx.launch();
  const item = await host.waitForItem();
  const events = await session.collectEvents(['auth-changed']);
  const win = await hide(ctx, program);

  assert.deepEqual(answer(await clickMenu(host, item, await menuId(host, item, 'Sign out'))), DONE);
  // The window comes up: with a store that failed only to delete, it shows
  // the account that is still signed in.
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, 'the window is shown');
  const lines = (await program.stderr()).split('\n').filter((l) => l.startsWith('[tray] sign-out failed: '));
  assert.equal(lines.length, 1, 'one log line');
  assert.match(lines[0], /^\[tray\] sign-out failed: keyring (entry|delete): \S/);
  assert.deepEqual(await events.waitFor(0), [], 'the page was not told of a sign-out');
});

e2eTest(desk, 'left click shows and focuses the window; other clicks, scrolls and menus change nothing', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { program, session } = await ctx.launch();
  const item = await host.waitForItem();

  const win = await hide(ctx, program);
  const ignored = [
    ['SecondaryActivate', 'ii', [10, 10]],
    ['Scroll', 'is', [120, 'vertical']],
    ['Scroll', 'is', [-1, 'horizontal']],
    ['ContextMenu', 'ii', [10, 10]],
  ];
  for (const [method, signature, args] of ignored) {
    assert.deepEqual(answer(await callItem(host, item, method, signature, args)), DONE, method);
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await windowNow(ctx, win)).mapped, false, 'still hidden');
  await assertState(host, item, session, 'idle', 'after the ignored calls');

  await callItem(host, item, 'Activate', 'ii', [10, 10]);
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, 'shown');
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'focused');

  // Visible but covered by another program that has the keyboard: "Open
  // Kalvora" brings it to the front and focuses it.
  const cover = await coverWith(ctx.desktop);
  t.after(() => cover.stop());
  await clickMenu(host, item, await menuId(host, item, 'Open Kalvora'));
  const stack = await poll(() => stackingOrder(ctx.desktop), (ids) => ids.indexOf(win.id) > ids.indexOf(cover.win.id));
  assert.ok(stack.indexOf(win.id) > stack.indexOf(cover.win.id), `raised: ${stack}`);
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'focused again');
});

// The real dictation key (Alt_R through XTest) with a private PulseAudio
// microphone: the press and release come from the hotkey worker thread and
// the result from a pipeline task, not from the main thread.
async function launchWithMicrophone(ctx) {
  return ctx.launch({ env: (await microphone()).env });
}

const xdotool = (ctx, ...args) => ctx.desktop.run('xdotool', args);

// The tray's state changes the host was told of since `from`.
const toldSince = (host, from) => host.events.slice(from).filter((e) => e.event === 'signal').map((e) => e.member);

e2eTest(desk, 'the dictation key: recording while held, transcribing on release, idle with the result', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { session } = await launchWithMicrophone(ctx);
  const item = await host.waitForItem();
  const events = await session.collectEvents(['hotkey-press', 'hotkey-release', 'transcription-result']);

  await xdotool(ctx, 'keydown', 'Alt_R');
  await events.waitFor(1);
  await assertState(host, item, session, 'recording', 'key held');
  const from = host.events.length;
  await new Promise((r) => setTimeout(r, 300));
  await xdotool(ctx, 'keyup', 'Alt_R');
  const seen = await events.waitFor(3, 15000);
  assert.deepEqual(seen.map((e) => e.name), ['hotkey-press', 'hotkey-release', 'transcription-result']);
  // No one is signed in: the dictation fails, and the tray is idle all the same.
  assert.equal(seen[2].arg.success, false);
  await assertState(host, item, session, 'idle', 'after the result');
  // Transcribing, then idle, each tooltip before its image.
  assert.deepEqual(
    await poll(async () => toldSince(host, from), (told) => told.length >= 4),
    ['NewToolTip', 'NewIcon', 'NewToolTip', 'NewIcon'],
  );
});

e2eTest(desk, '"Quit" during a recording ends the program with status 0 at once, with no result', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { program, session } = await launchWithMicrophone(ctx);
  const item = await host.waitForItem();
  const quit = await menuId(host, item, 'Quit');
  const events = await session.collectEvents(['hotkey-press']);
  await xdotool(ctx, 'keydown', 'Alt_R');
  t.after(() => xdotool(ctx, 'keyup', 'Alt_R').catch(() => {}));
  await events.waitFor(1);
  await assertState(host, item, session, 'recording', 'recording');
  const from = host.events.length;

  await clickMenu(host, item, quit).catch(() => null); // the program may end before it answers
  assert.deepEqual(await program.waitExit(5000), { status: 0, signal: null });
  // Every transcription-result turns the tray to idle: the host was told of
  // no change after the recording began.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(toldSince(host, from), []);
  assert.doesNotMatch(await program.stderr(), /\[shell\]|\[recorder\]/);
});

const trayLines = async (program) => (await program.stderr()).split('\n').filter((l) => l.startsWith('[tray]'));
const NO_HOST =
  '[tray] no tray host found: no StatusNotifierWatcher on the session bus and no system tray on the display; ' +
  'the icon appears when one starts, and starting the program again shows its window';

e2eTest(desk, 'no tray at start: one line, the program runs; watchers that come later, go and come back get the item', async (ctx, t) => {
  const { program, session } = await ctx.launch();
  assert.deepEqual(await poll(() => trayLines(program), (l) => l.length > 0), [NO_HOST]);

  // The window stays reachable through a second launch.
  const win = await hide(ctx, program);
  assert.equal((await program.launchAgain([])).status, 0);
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, 'shown by a second launch');

  const first = await startTrayHost(ctx.desktop);
  t.after(() => first.stop());
  let item = await first.waitForItem();
  await assertState(first, item, session, 'idle', 'late watcher');
  await emit(session, 'hotkey-press');
  await assertState(first, item, session, 'recording', 'late watcher, recording');

  // The watcher leaves the bus; the state goes on changing without it.
  await first.stop();
  await emit(session, 'hotkey-release');
  assert.deepEqual(await poll(() => trayLines(program), (l) => l.length > 1), [NO_HOST, NO_HOST]);

  const second = await trayHost(ctx, t);
  item = await second.waitForItem();
  await assertState(second, item, session, 'transcribing', 'watcher back');
  assert.deepEqual(await second.items(), [item]);
  assert.equal(program.running, true);
  assert.equal((await trayLines(program)).length, 2);
});

e2eTest(desk, 'a watcher that refuses the item: said once, the program runs, the next watcher gets it', async (ctx, t) => {
  const refusing = await startTrayHost(ctx.desktop, { refuse: true });
  t.after(() => refusing.stop());
  const { program, session } = await ctx.launch();
  await refusing.waitForEvent((e) => e.event === 'refused');
  const lines = await poll(() => trayLines(program), (l) => l.length >= 2);
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.match(lines[0], /^\[tray\] the StatusNotifierWatcher refused the icon: .*refused by the test/);
  assert.equal(lines[1], NO_HOST);

  await refusing.stop();
  const host = await trayHost(ctx, t);
  await assertState(host, await host.waitForItem(), session, 'idle', 'after the refusal');
  assert.equal(program.running, true);
});

e2eTest(desk, 'bad calls from a host: each answered with an error or ignored, nothing changes, the item still works', async (ctx, t) => {
  const host = await trayHost(ctx, t);
  const { program, session } = await ctx.launch();
  const item = await host.waitForItem();
  const open = await menuId(host, item, 'Open Kalvora');
  const win = await hide(ctx, program);

  const PROPS = 'org.freedesktop.DBus.Properties';
  const menu = (method, signature, args) => ({ path: '/MenuBar', interface: DBUSMENU, method, signature, args });
  const invalidArgs = /^org\.freedesktop\.DBus\.Error\.InvalidArgs$/;
  const cases = [
    [{ interface: ITEM, method: 'Activate', signature: 's', args: ['x'] }, invalidArgs],
    [{ interface: ITEM, method: 'Activate', signature: '', args: [] }, invalidArgs],
    [{ interface: ITEM, method: 'Scroll', signature: 'ii', args: [1, 2] }, invalidArgs],
    [{ interface: ITEM, method: 'Quit', signature: '', args: [] }, /UnknownMethod$/],
    [{ interface: PROPS, method: 'Get', signature: 'ss', args: [ITEM, 'NoSuchProperty'] }, /InvalidArgs$|UnknownProperty$/],
    [{ interface: PROPS, method: 'Set', signature: 'ssv', args: [ITEM, 'Status', 'Passive'] }, /InvalidArgs$|PropertyReadOnly$/],
    [{ path: '/NoSuchObject', interface: ITEM, method: 'Activate', signature: 'ii', args: [0, 0] }, /UnknownMethod$|UnknownObject$/],
    [menu('Event', 'isvu', [9999, 'clicked', 0, 0]), /./],
    [menu('Event', 'isvu', [-1, 'clicked', 0, 0]), /./],
    [menu('Event', 'ss', ['open', 'clicked']), invalidArgs],
    [menu('Event', 'isvu', [open, 'hovered', 0, 0]), null],
    [menu('Event', 'isvu', [open, 'no-such-event', 0, 0]), null],
    [menu('Event', 'isvu', [0, 'clicked', 0, 0]), null], // the menu's root, not an item
    [menu('GetLayout', 'iias', [9999, -1, []]), /./],
    [menu('AboutToShow', 'i', [9999]), /./],
  ];
  for (const [call, error] of cases) {
    const reply = await host.call(item, call);
    const what = `${call.interface}.${call.method}(${JSON.stringify(call.args)})`;
    if (error) {
      assert.equal(reply.ok, false, `${what} is refused: ${JSON.stringify(reply)}`);
      assert.match(reply.error, error, what);
    } else {
      assert.equal(reply.ok, true, `${what} is accepted: ${JSON.stringify(reply)}`);
    }
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(program.running, true);
  assert.equal((await windowNow(ctx, win)).mapped, false, 'nothing opened the window');
  await assertState(host, item, session, 'idle', 'after the bad calls');
  assert.equal(menuItems(await host.layout(item)).length, 3);

  assert.deepEqual(answer(await clickMenu(host, item, open)), DONE);
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, 'the menu still works');
  assert.deepEqual(await trayLines(program), []);
  assert.doesNotMatch(await program.stderr(), /CRITICAL|WARNING/);
});

// What the XEmbed icon should show: the image over the tray's white, as
// cairo blends it (to within rounding).
function overWhite(image) {
  const rgba = Buffer.from(image.rgba);
  for (let i = 0; i < rgba.length; i += 4) {
    const a = rgba[i + 3] / 255;
    for (let c = 0; c < 3; c++) rgba[i + c] = Math.round(rgba[i + c] * a + 255 * (1 - a));
    rgba[i + 3] = 255;
  }
  return { width: image.width, height: image.height, rgba };
}

function maxDifference(actual, expected) {
  assert.deepEqual([actual.width, actual.height], [expected.width, expected.height]);
  let most = 0;
  for (let i = 0; i < expected.rgba.length; i++) most = Math.max(most, Math.abs(actual.rgba[i] - expected.rgba[i]));
  return most;
}

async function assertIconShows(ctx, session, icon, state, what) {
  const expected = overWhite(await pageImage(session, state));
  const seen = await poll(() => grabWindow(ctx.desktop, icon), (img) => maxDifference(img, expected) <= 2);
  assert.ok(maxDifference(seen, expected) <= 2, `${what}: the icon shows the ${state} image (off by ${maxDifference(seen, expected)})`);
}

// Shown top-level windows big enough to be a menu (GTK also maps a tiny
// off-screen window for its pointer grab).
const shownWindows = async (ctx) =>
  (await Promise.all((await stackingOrder(ctx.desktop)).map((id) => windowInfo(ctx.desktop, id).catch(() => null)))).filter(
    (w) => w?.mapped && w.width > 20 && w.height > 20,
  );

// Right-clicks the icon and picks the menu's `index`-th of its three items.
async function pickFromIconMenu(ctx, iconWin, index) {
  const before = new Set((await shownWindows(ctx)).map((w) => w.id));
  await xclick(ctx.desktop, iconWin.x + 16, iconWin.y + 16, 3);
  const opened = await poll(async () => (await shownWindows(ctx)).filter((w) => !before.has(w.id)), (ws) => ws.length === 1);
  assert.equal(opened.length, 1, 'one menu opened');
  const [menu] = opened;
  await xclick(ctx.desktop, menu.x + menu.width / 2, menu.y + ((index + 0.5) * menu.height) / 3, 1);
  await poll(async () => (await windowInfo(ctx.desktop, menu.id).catch(() => null))?.mapped ?? false, (m) => !m);
}

e2eTest(desk, 'no watcher but an XEmbed tray: the icon docks there, follows the cycle, answers clicks and its menu; a watcher takes over', async (ctx, t) => {
  const xtray = await startXTray(ctx.desktop);
  t.after(() => xtray.stop());
  const { program, session } = await ctx.launch();
  const icon = await poll(async () => xtray.docked.at(-1) ?? null, (id) => id !== null);
  assert.ok(icon, 'an icon docked');
  const iconWin = await windowInfo(ctx.desktop, icon);
  assert.deepEqual([iconWin.width, iconWin.height, iconWin.mapped], [32, 32, true]);
  assertSamePixels(await grabWindow(ctx.desktop, icon), await pageImage(session, 'idle'), 'docked icon');
  assert.deepEqual(await trayLines(program), [], 'a tray was found');

  for (const [event, state] of [['hotkey-press', 'recording'], ['hotkey-release', 'transcribing'], ['transcription-result', 'idle']]) {
    await emit(session, event);
    await assertIconShows(ctx, session, icon, state, `after ${event}`);
  }

  // Clicks: the middle button and the right button's menu left alone change
  // nothing; a left click shows the window.
  const win = await hide(ctx, program);
  await xclick(ctx.desktop, iconWin.x + 16, iconWin.y + 16, 2);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await windowNow(ctx, win)).mapped, false, 'a middle click does nothing');
  await xclick(ctx.desktop, iconWin.x + 16, iconWin.y + 16, 1);
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, 'a left click shows the window');
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'and focuses it');

  await hide(ctx, program);
  await pickFromIconMenu(ctx, iconWin, 0);
  assert.equal((await windowUntil(ctx, win, (w) => w.mapped)).mapped, true, '"Open Kalvora" from the icon\'s menu');

  // A watcher appears: the item is shown there and the XEmbed icon goes.
  const host = await trayHost(ctx, t);
  const item = await host.waitForItem();
  await assertState(host, item, session, 'idle', 'taken over');
  assert.deepEqual(await poll(async () => xtray.undocked, (u) => u.includes(icon)), [icon]);


  // The watcher leaves: the icon docks in the XEmbed tray again, as it is now.
  await emit(session, 'hotkey-press');
  await host.stop();
  const again = await poll(async () => xtray.docked.filter((id) => id !== icon), (ids) => ids.length === 1);
  assert.equal(again.length, 1, 'docked again');
  await assertIconShows(ctx, session, again[0], 'recording', 'back in the XEmbed tray');
  assert.deepEqual(await trayLines(program), []);
  assert.equal(program.running, true);
});
