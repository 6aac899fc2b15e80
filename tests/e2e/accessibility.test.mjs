// The page as a screen reader and a keyboard-only user meet it: a real
// AT-SPI client on the accessibility bus reads the tree of both views (roles,
// names, every visible text, the language), the expanded state of the two
// pickers and where the focus goes at each change; Orca 43, speaking into its
// debug file, says each state of a dictation and its failure while the focus
// is in another application's window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { A11Y_ENV, startAccessibility, startAtspiClient, startOrca, until } from './lib/atspi.mjs';
import { signInByLink } from './lib/dictation.mjs';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { startPulse } from './lib/pulse.mjs';
import { TextWindow } from './lib/textwin.mjs';
import { KEYS } from './lib/webdriver.mjs';
import { cHelper, setInputFocus } from './lib/x11.mjs';

const TOKEN = 'e2e-a11y-token';
const F9 = 120;

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;
let pulse;
let client;
let orca;

before(async () => {
  service = await svc.ready();
});
before(async () => {
  pulse = await startPulse();
});
before(async () => {
  const desktop = await desk.ready();
  await startAccessibility(desktop);
  orca = await startOrca(desktop);
  client = await startAtspiClient(desktop);
});
after(async () => {
  await client?.stop();
  await orca?.stop();
  await pulse?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The objects of the page (below its document), as "role: name" lines, the
// text standing in for the name of an object that has none.
async function pageTree() {
  const tree = await client.tree('kalvora');
  const doc = tree.findIndex((o) => o.role === 'document web');
  if (doc < 0) return [];
  const below = [];
  for (const o of tree.slice(doc + 1)) {
    if (o.depth <= tree[doc].depth) break;
    below.push(o);
  }
  return below;
}
const line = (o) => `${o.role}: ${o.name || o.text || ''}`.trimEnd();

async function treeWith(want, what = want) {
  return until(async () => {
    const tree = await pageTree();
    return tree.some((o) => line(o) === want) && tree;
  }, `${what} in the page's accessible tree`, 20000);
}

async function launch(ctx) {
  await service.reset();
  return ctx.launch({ env: { ...A11Y_ENV, SSL_CERT_FILE: service.caFile, ...pulse.env } });
}

// Every focusable object says what it is: a name, or the text it reads out
// (the status line, which takes the focus while the key picker is away).
function assertAllNamed(tree) {
  const unnamed = tree.filter((o) => o.states.includes('focusable') && !o.name && !o.text?.trim());
  assert.deepEqual(unnamed.map(line), [], 'focusable objects without a name');
}

const states = (tree, want) => tree.find((o) => line(o) === want)?.states ?? [];

e2eTest(desk, 'the signed-out view: every control named, every text in the tree, names and language follow a choice', async (ctx) => {
  const app = await launch(ctx);
  let tree = await treeWith('push button: Continue with Google');
  assert.deepEqual(tree.map(line), [
    'landmark:',
    'heading: Kalvora',
    'paragraph: Sign in to start transcribing speech into any text field.',
    'push button: Continue with Google',
    'paragraph: or',
    'push button: Sign in with email',
    'push button: Language: English',
    'paragraph: v0.1.0',
  ]);
  assertAllNamed(tree);
  assert.deepEqual([...new Set(tree.map((o) => o.locale))], ['en']);
  assert.ok(states(tree, 'push button: Language: English').includes('expandable'));
  assert.ok(!states(tree, 'push button: Language: English').includes('expanded'));

  // Open: the button says so, and the list is one list box of options.
  await app.session.click('.lang-switcher-btn');
  tree = await treeWith('list box: Language: English');
  assert.ok(states(tree, 'push button: Language: English').includes('expanded'));
  assert.equal(tree.filter((o) => o.role === 'list item').length, 42);
  assert.equal(tree.find((o) => line(o) === 'list item: Deutsch')?.locale, 'de');

  // Chosen: a fresh name in the new language, the list closed, the focus
  // back on the button, and the texts in German for the screen reader's voice.
  await app.session.click('.lang-option[lang="de"]');
  tree = await treeWith('push button: Sprache: Deutsch');
  assert.deepEqual(tree.map(line), [
    'landmark:',
    'heading: Kalvora',
    'paragraph: Melde dich an, um Sprache in jedem Textfeld in Text umzuwandeln.',
    'push button: Weiter mit Google',
    'paragraph: oder',
    'push button: Mit E-Mail anmelden',
    'push button: Sprache: Deutsch',
    'paragraph: v0.1.0',
  ]);
  assert.deepEqual([...new Set(tree.map((o) => o.locale))], ['de']);
  assert.ok(!states(tree, 'push button: Sprache: Deutsch').includes('expanded'));
  const focus = await until(async () => {
    const f = await client.focus();
    return f?.app === 'kalvora' && f.role === 'push button' && f;
  }, 'the focus on a button of the page');
  assert.equal(focus.name, 'Sprache: Deutsch');

  // A right-to-left language turns the document, and its language is the one spoken.
  await app.session.click('.lang-switcher-btn');
  await app.session.click('.lang-option[lang="ar"]');
  tree = await treeWith('push button: اللغة: العربية');
  assert.deepEqual([...new Set(tree.map((o) => o.locale))], ['ar']);
  assert.deepEqual(await app.session.execute('return [document.documentElement.lang, document.documentElement.dir];'), ['ar', 'rtl']);
});

// What Orca said after `mark` (a count of its earlier lines), once `done(lines)` holds.
async function spokenAfter(mark, done, what) {
  return until(async () => {
    const lines = (await orca.spoken()).slice(mark);
    return done(lines) && lines;
  }, what, 30000).catch(async (err) => {
    err.message += `\nOrca said: ${JSON.stringify((await orca.spoken()).slice(mark))}`;
    throw err;
  });
}

// The notifications the AT-SPI client saw appear after the first `seen`, once there are `count`.
async function notificationsAfter(seen, count) {
  return until(async () => {
    const shown = (await client.notifications()).slice(seen);
    return shown.length >= count && shown;
  }, `${count} notifications on the accessibility bus`, 20000);
}

async function focusedInPage() {
  return (await pageTree()).filter((o) => o.states.includes('focused')).map(line);
}

// Until the page's one focused object is `want`; fails with what had the focus.
async function expectFocus(want) {
  let seen = [];
  await until(async () => {
    seen = await focusedInPage();
    return seen.length === 1 && seen[0] === want;
  }, `the focus on ${want}`).catch((err) => {
    err.message += `\nfocused: ${JSON.stringify(seen)}`;
    throw err;
  });
}

// The tests' text window, itself on the accessibility bus, as another application.
async function openAccessibleTextWindow(desktop) {
  const bin = await cHelper('textwin', ['gtk+-3.0']);
  const child = spawn(bin, [], { env: desktop.envFor(desktop.profile, A11Y_ENV), stdio: ['ignore', 'pipe', 'inherit'] });
  desktop.track(child);
  const win = new TextWindow(child);
  await win.ready;
  return win;
}

// The silence note names the private sound server's source, whose path changes each run.
const SILENCE = 'Only silence came from <microphone>. Is it muted?';
const micNamed = (text) => text.replace(/Only silence came from .+\. Is it muted\?/, SILENCE);

// One dictation by the held key, with whatever window has the focus.
async function dictate(ctx, app, { during, key = 'F9' } = {}) {
  const before = (await app.events.read()).length;
  await ctx.desktop.run('xdotool', ['keydown', key]);
  await app.events.waitFor(before + 1, 10000);
  if (during) await during();
  await sleep(300);
  await ctx.desktop.run('xdotool', ['keyup', key]);
  return (await app.events.waitFor(before + 3, 20000)).slice(before);
}

e2eTest(desk, 'the signed-in view: names, the key picker, focus at each change, and a dictation spoken elsewhere', async (ctx, t) => {
  const app = await launch(ctx);
  let mark = (await orca.spoken()).length;
  await signInByLink(app, TOKEN);
  // The account card comes with the account summary, after the view.
  let tree = await treeWith('paragraph: demo@kalvora.test');
  assert.deepEqual(tree.filter((o) => o.depth === tree[0].depth + 1).map(line), [
    'paragraph: Demo User',
    'push button: Sign out',
    'heading: Kalvora',
    'paragraph: World-class recognition accuracy. Kalvora auto-detects your language and converts speech to text. 99 languages supported.',
    'status bar: Ready',
    'paragraph: Hold\nRight Alt ▾\nto record',
    'paragraph: Tray icon:\n\ufffcIdle\n\ufffcRecording\n\ufffcTranscribing',
    'push button: Microphone: Default (follows the desktop)',
    'toggle button: Sounds',
    'paragraph: demo@kalvora.test',
    'paragraph: FREE',
    'section: 13 / 30 min used this month',
    'section: \ufffc',
    'push button: Language: English',
    'paragraph: v0.1.0',
  ]);
  assertAllNamed(tree);
  // The microphone picker says it opens; the Sounds switch carries its state.
  const mic = states(tree, 'push button: Microphone: Default (follows the desktop)');
  assert.ok(mic.includes('expandable') && !mic.includes('expanded'), `the microphone picker's states: ${mic}`);
  const sounds = states(tree, 'toggle button: Sounds');
  assert.ok(sounds.includes('checked'), `the sounds switch reads as on: ${sounds}`);
  // After the sign-in the focus is on the view's first task, and Orca says so.
  await expectFocus('push button: Dictation key: Right Alt');
  await spokenAfter(mark, (l) => l.includes('Dictation key: Right Alt collapsed push button.'), 'the key picker spoken');

  // The key from the keyboard: Enter opens the list on the current key,
  // End and the arrows move, Enter chooses; the name follows at once.
  mark = (await orca.spoken()).length;
  await app.session.pressKeys(KEYS.enter);
  tree = await treeWith('list box: Dictation key: Right Alt');
  assert.ok(states(tree, 'push button: Dictation key: Right Alt').includes('expanded'));
  await app.session.pressKeys('\uE010', KEYS.arrowUp, KEYS.arrowUp, KEYS.arrowUp); // End, then up to F9
  await expectFocus('list item: F9');
  await app.session.pressKeys(KEYS.enter);
  tree = await treeWith('push button: Dictation key: F9');
  assert.ok(!tree.some((o) => o.role === 'list box'), 'the list closed');
  await expectFocus('push button: Dictation key: F9');
  assert.equal((await client.focus())?.name, 'Dictation key: F9');
  await spokenAfter(mark, (l) => l.some((t) => t.startsWith('Dictation key: F9')), 'the new key spoken');

  // Tab out of an open list closes it: it would cover the next control.
  await app.session.pressKeys(KEYS.enter);
  await treeWith('list box: Dictation key: F9');
  await app.session.pressKeys('\uE004'); // Tab
  tree = await until(async () => {
    const t = await pageTree();
    return !t.some((o) => o.role === 'list box') && t;
  }, 'the list closed after Tab');
  await expectFocus('push button: Microphone: Default (follows the desktop)');

  // A dictation with the focus in another application: each state is spoken.
  await app.session.execute(`document.querySelector('.hotkey-clickable').focus();`);
  const win = await openAccessibleTextWindow(ctx.desktop);
  try {
    await setInputFocus(ctx.desktop, win.id);
    await service.control('POST', 'text', { text: 'hello from the other window' });
    mark = (await orca.spoken()).length;
    let shown = (await client.notifications()).length;
    const seen = await dictate(ctx, app, {
      // The key picker goes while recording; the focus waits on the status line.
      during: async () => assert.deepEqual(await until(async () => {
        const f = await focusedInPage();
        return f[0]?.startsWith('status bar: ') && f;
      }, 'the focus on the status line'), ['status bar: Recording…']),
    });
    assert.deepEqual(seen.map((e) => e.name), ['hotkey-press', 'hotkey-release', 'transcription-result']);
    const said = await spokenAfter(mark, (l) => l.includes('Notification Transcribed: hello from the other window'), 'the result spoken');
    t.diagnostic(`Orca, a dictation: ${JSON.stringify(said)}`);
    // The private sound server's microphone gives silence: its note is spoken too.
    const states = said.filter((t) => t.startsWith('Notification ')).map(micNamed);
    assert.deepEqual(states, [
      'Notification Recording…',
      `Notification ${SILENCE}`,
      'Notification Transcribing…',
      'Notification Transcribed: hello from the other window',
    ]);
    // The AT-SPI client saw the same notifications appear on the bus.
    assert.deepEqual((await notificationsAfter(shown, 4)).map(micNamed), [
      'Recording…',
      SILENCE,
      'Transcribing…',
      'Transcribed: hello from the other window',
    ]);
    // Back to Ready, the focus goes back to the key picker.
    await treeWith('status bar: Ready');
    assert.deepEqual(await until(async () => {
      const f = await focusedInPage();
      return f[0]?.startsWith('push button: ') && f;
    }, 'the focus back on the picker'), ['push button: Dictation key: F9']);

    // A failed dictation is spoken with the core's error.
    await service.script({ path: '/api/ai/transcribe', status: 500, body: { success: false, error: 'internal error' } });
    mark = (await orca.spoken()).length;
    shown = (await client.notifications()).length;
    const failed = await dictate(ctx, app);
    assert.equal(failed[2].arg.success, false);
    const heard = await spokenAfter(mark, (l) => l.some((t) => t.startsWith('Notification Dictation failed: ')), 'the failure spoken');
    t.diagnostic(`Orca, a failed dictation: ${JSON.stringify(heard)}`);
    assert.deepEqual(heard.filter((t) => t.startsWith('Notification ')).map(micNamed), [
      'Notification Recording…',
      `Notification ${SILENCE}`,
      'Notification Transcribing…',
      `Notification Dictation failed: ${failed[2].arg.error}`,
    ]);
    assert.deepEqual((await notificationsAfter(shown, 4)).map(micNamed), [
      'Recording…',
      SILENCE,
      'Transcribing…',
      `Dictation failed: ${failed[2].arg.error}`,
    ]);
  } finally {
    win.close();
  }

  // Signed out: the focus starts on the first way to sign in again.
  await app.session.click('.btn-signout-topright');
  await treeWith('push button: Continue with Google');
  await expectFocus('push button: Continue with Google');
});

// The notifications after the first `seen`, once `want` is among them (the
// dictations' own may still be arriving).
async function notificationWith(seen, want) {
  let shown = [];
  return until(async () => {
    shown = (await client.notifications()).slice(seen);
    return shown.includes(want) && shown;
  }, `"${want}" on the accessibility bus`, 20000).catch((err) => {
    err.message += `\nshown: ${JSON.stringify(shown)}`;
    throw err;
  });
}

e2eTest(desk, 'the recent list: every text in the tree, buttons named after their entry, a copy and a retry spoken, the focus kept', async (ctx, t) => {
  const app = await launch(ctx);
  await signInByLink(app, TOKEN);
  await treeWith('paragraph: demo@kalvora.test');
  await service.control('POST', 'text', { text: 'one two three four five six seven' });
  await dictate(ctx, app, { key: 'Alt_R' });
  await service.script({ path: '/api/ai/transcribe', status: 500, body: 'busy' });
  const failed = await dictate(ctx, app, { key: 'Alt_R' });
  assert.equal(failed[2].arg.success, false);

  // Newest first: the kept recording, then the text.
  const [[failedAt, sentAt], [failedLength, sentLength]] = await app.session.execute(
    `return ['.recent-time', '.recent-length'].map((s) => [...document.querySelectorAll(s)].map((e) => e.textContent));`,
  );
  let tree = await treeWith(`push button: Discard the dictation of ${failedAt}`);
  const title = tree.findIndex((o) => line(o) === 'heading: Recent');
  assert.ok(title >= 0, 'the list has its heading');
  const end = tree.slice(title + 1).findIndex((o) => o.depth < tree[title].depth);
  const list = tree.slice(title, end < 0 ? undefined : title + 1 + end);
  assert.deepEqual(list.filter((o) => !['list', 'list item', 'section', 'landmark', 'panel'].includes(o.role)).map(line), [
    'heading: Recent',
    `paragraph: ${failedAt}`,
    `paragraph: ${failedLength}`,
    'paragraph: Not sent',
    'paragraph: HTTP 500 Internal Server Error: busy',
    `push button: Retry the dictation of ${failedAt}`,
    `push button: Discard the dictation of ${failedAt}`,
    `paragraph: ${sentAt}`,
    `paragraph: ${sentLength}`,
    'paragraph: one two three four five six seven',
    'push button: Copy: one two three four five six…',
  ]);
  assertAllNamed(tree);

  // A copy is spoken.
  let shown = (await client.notifications()).length;
  await app.session.execute(`document.querySelector('.btn-copy').focus();`);
  await app.session.pressKeys(KEYS.enter);
  await notificationWith(shown, 'Copied to the clipboard');

  // A retry from the keyboard: its outcome spoken, the focus on the entry's Copy.
  await service.control('POST', 'text', { text: 'sent again' });
  await app.session.execute(`document.querySelector('.btn-retry').focus();`);
  await expectFocus(`push button: Retry the dictation of ${failedAt}`);
  shown = (await client.notifications()).length;
  await app.session.pressKeys(KEYS.enter);
  await expectFocus('push button: Copy: sent again');
  const said = await notificationWith(shown, 'Transcribed: sent again');
  t.diagnostic(`notifications after the retry: ${JSON.stringify(said)}`);
});
