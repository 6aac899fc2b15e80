// The page in the real program: what it is served as, signing in by clicking,
// the status card, the key picker and the language switcher, the style, the
// fonts, and a picture of each view kept under tests/e2e/artifacts/page/.
// Signed in against the local Kalvora service, with the token in a real
// gnome-keyring; the service's fixed port is held by useService() meanwhile.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { before } from 'node:test';
import { e2eTest, keptArtifact, useDesktop, useService } from './lib/harness.mjs';
import { clearEntries } from './lib/keyring.mjs';
import { APP_ID, SERVICE } from './lib/service.mjs';
import { waitForView } from './lib/views.mjs';
import { KEYS } from './lib/webdriver.mjs';

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;

before(async () => {
  service = await svc.ready();
});

const EMAIL_START = `${SERVICE}/api/auth/desktop/kalvora/callback`;
const BROWSER_OPENED = "Browser opened — complete sign-in there and you'll return here automatically.";

// Every test starts signed out, with a service that has seen nothing.
async function fresh(ctx) {
  await (await svc.ready()).reset();
  await clearEntries(ctx.desktop, APP_ID);
}

const launchOpts = (extra = {}) => ({ ...extra, env: { SSL_CERT_FILE: service.caFile, ...(extra.env ?? {}) } });

// A kalvora link with a token the service has issued, as its sign-in page gives it.
async function signInLink() {
  const { link } = await service.followSignInPage(EMAIL_START);
  assert.ok(link);
  return link;
}

// Starts the program signed in: the sign-in its button starts, then the link
// the service's page gives, handed over by a second launch as the browser does.
async function launchSignedIn(ctx, extra = {}) {
  const app = await ctx.launch(launchOpts(extra));
  assert.equal((await app.session.call('auth_login_url')).ok, true);
  const again = await app.program.launchAgain([await signInLink()]);
  assert.equal(again.status, 0, again.stderr);
  await waitForView(app.session, 'signed-in');
  await app.session.waitFor(`return document.querySelector('.account-card') !== null;`);
  return app;
}


const textOf = (session, selector) =>
  session.execute(`return document.querySelector(arguments[0])?.textContent ?? null;`, selector);

async function waitForText(session, selector, want) {
  await session
    .waitFor(`return document.querySelector(arguments[0])?.textContent === arguments[1];`, { args: [selector, want] })
    .catch(async (err) => {
      assert.equal(await textOf(session, selector), want, selector);
      throw err;
    });
}

// Computed style values of the first element a selector finds.
const styleOf = (session, selector, props) =>
  session.execute(
    `const [selector, props] = arguments;
     const el = document.querySelector(selector);
     if (!el) return null;
     const s = getComputedStyle(el);
     return Object.fromEntries(props.map((p) => [p, s[p]]));`,
    selector,
    props,
  );

const emit = (session, event, payload = null) => session.call('plugin:event|emit', { event, payload });

async function keepScreenshot(session, name) {
  await session.screenshot(await keptArtifact('page', `${name}.png`));
}

const settingsFile = (ctx) => readFile(join(ctx.profile.configHome, 'kalvora', 'config.json'), 'utf8');
const settingsBytes = (vk, locale) => `{\n  "hotkey_vk": ${vk},\n  "locale": ${JSON.stringify(locale)}\n}`;

// ---------------------------------------------------------------------------

e2eTest(desk, 'every served file carries its type, so the stylesheet applies', async (ctx) => {
  await fresh(ctx);
  const { session } = await ctx.launch(launchOpts());
  const served = await session.execute(`
    const head = async (path) => {
      const r = await fetch(path);
      return { path, status: r.status, type: r.headers.get('content-type'), nosniff: r.headers.get('x-content-type-options') };
    };
    const script = document.querySelector('script[type=module]').getAttribute('src');
    const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
    // A translation is a chunk of its own, named in the page's script.
    const code = await (await fetch(script)).text();
    const chunk = new URL(/["'](\\.\\/de-[\\w-]+\\.js)["']/.exec(code)[1], new URL(script, location.href)).pathname;
    const files = await Promise.all(['/', script, style, chunk, '/icon.svg', '/tray-default.png', '/no-such-file'].map(head));
    return { files, code, chunkCode: await (await fetch(chunk)).text() };`);
  const types = Object.fromEntries(served.files.map((r) => [r.path.replace(/-[\w-]{8}\./, '.'), [r.status, r.type, r.nosniff]]));
  assert.deepEqual(types, {
    '/': [200, 'text/html; charset=utf-8', 'nosniff'],
    '/assets/index.js': [200, 'text/javascript; charset=utf-8', 'nosniff'],
    '/assets/index.css': [200, 'text/css; charset=utf-8', 'nosniff'],
    '/assets/de.js': [200, 'text/javascript; charset=utf-8', 'nosniff'],
    '/icon.svg': [200, 'image/svg+xml; charset=utf-8', 'nosniff'],
    '/tray-default.png': [200, 'image/png', 'nosniff'],
    '/no-such-file': [404, 'text/plain; charset=utf-8', 'nosniff'],
  });
  // The first load holds the English texts and no translation; each translation is a chunk of its own.
  const localeText = async (code) =>
    JSON.parse(await readFile(new URL(`../../ui/src/i18n/locales/${code}.json`, import.meta.url), 'utf8')).signIn.description;
  assert.ok(served.code.includes(await localeText('en')));
  for (const code of ['de', 'fr', 'ja', 'ar', 'zh-TW']) assert.ok(!served.code.includes(await localeText(code)), code);
  assert.ok(served.chunkCode.includes(await localeText('de')));
  assert.ok(!served.chunkCode.includes(await localeText('fr')));
  // The stylesheet as served: every OKLCH colour follows its hex fallback for the same property.
  const css = await session.execute(`return fetch(document.querySelector('link[rel=stylesheet]').href).then((r) => r.text());`);
  const declarations = css.split(/[{};]/).map((d) => d.trim());
  const oklch = declarations.flatMap((d, i) => (d.includes('oklch(') ? [[declarations[i - 1], d]] : []));
  assert.ok(oklch.length >= 8, css);
  for (const [fallback, colour] of oklch) {
    const property = colour.slice(0, colour.indexOf(':'));
    assert.match(fallback, new RegExp(`^${property}:.*#[0-9a-f]{6}`), `${colour} has no hex fallback before it`);
  }
  // Values only the stylesheet gives: the body's warm white and the logo's size.
  assert.ok((await session.execute(`return document.styleSheets[0].cssRules.length;`)) > 50);
  assert.deepEqual(await styleOf(session, 'body', ['backgroundColor', 'marginTop']), {
    backgroundColor: 'rgb(254, 253, 252)',
    marginTop: '0px',
  });
  assert.deepEqual(await styleOf(session, '.logo', ['fontSize', 'fontWeight']), { fontSize: '20px', fontWeight: '700' });
});

e2eTest(desk, 'sign-in by clicking the e-mail button: the browser page links back and the account shows', async (ctx) => {
  await fresh(ctx);
  const browser = await ctx.desktop.installFakeBrowser(ctx.profile);
  const { program, session } = await ctx.launch(launchOpts());
  await waitForView(session, 'signed-out');
  await keepScreenshot(session, 'signed-out');

  await session.click('.btn-email');
  await waitForText(session, 'p.sign-in-note', BROWSER_OPENED);
  assert.equal(await session.execute(`return document.querySelector('.btn-email').getAttribute('aria-disabled');`), null);
  const opened = await browser.waitForOpened(1);
  assert.deepEqual(opened, [EMAIL_START]);

  // The browser's part: the service's page, whose link starts the program again.
  const { page, link } = await service.followSignInPage(opened[0]);
  assert.equal(page.status, 200, page.text);
  assert.match(link, /^kalvora:\/\/auth\/callback\?token=/);
  const again = await program.launchAgain([link]);
  assert.equal(again.status, 0, again.stderr);
  await waitForView(session, 'signed-in');
  await session.waitFor(`return document.querySelector('.account-card') !== null;`);

  const shown = await session.execute(`
    const text = (s) => document.querySelector(s)?.textContent ?? null;
    return {
      user: text('.topright-user'),
      signOut: text('.btn-signout-topright'),
      email: text('.account-email'),
      plan: [document.querySelector('.account-plan').className, text('.account-plan')],
      usage: text('.account-usage'),
      fill: Number(parseFloat(document.querySelector('.usage-bar-fill').style.width).toFixed(4)),
      upgrade: text('.btn-upgrade'),
      status: [document.querySelector('.status-card').className, text('.status-text')],
      hint: text('.hint'),
      note: text('.sign-in-note'),
    };`);
  assert.deepEqual(shown, {
    user: 'Demo User',
    signOut: 'Sign out',
    email: 'demo@kalvora.test',
    plan: ['account-plan plan-free', 'Free'],
    usage: '13 / 30 min used this month',
    fill: 41.6667, // 12.5 of 30, unrounded
    upgrade: 'Upgrade to Premium',
    status: ['status-card status-idle', 'Ready'],
    hint: 'Hold Right Alt ▾ to record',
    note: null,
  });
  await keepScreenshot(session, 'signed-in');

  // The upgrade button opens the plans page in the browser.
  await session.click('.btn-upgrade');
  assert.deepEqual(await browser.waitForOpened(2), [EMAIL_START, `${SERVICE}/site/en/dashboard/plans`]);

  // And the top-right button signs out.
  await session.click('.btn-signout-topright');
  await waitForView(session, 'signed-out');
  assert.deepEqual(await session.call('auth_status'), { ok: true, value: false });
});

e2eTest(desk, 'a dictation result shows in the status card for 4 s, then Ready; each status has its dot', async (ctx) => {
  await fresh(ctx);
  const { session } = await launchSignedIn(ctx);
  const dot = () => styleOf(session, '.status-dot', ['backgroundColor', 'animationName', 'animationDuration', 'width']);
  assert.deepEqual(await dot(), { backgroundColor: 'rgb(196, 196, 196)', animationName: 'none', animationDuration: '0s', width: '9px' });

  const states = [
    ['hotkey-press', null, 'status-recording', 'Recording…', { backgroundColor: 'rgb(230, 57, 70)', animationName: 'pulse', animationDuration: '1s' }],
    ['hotkey-release', null, 'status-uploading', 'Transcribing…', { backgroundColor: 'rgb(249, 115, 22)', animationName: 'none' }],
    ['transcription-result', { success: false, text: '', error: 'no audio captured' }, 'status-error', 'no audio captured',
      { backgroundColor: 'rgb(230, 57, 70)', animationName: 'none' }],
  ];
  for (const [event, payload, cls, text, colours] of states) {
    assert.deepEqual(await emit(session, event, payload), { ok: true, value: null });
    await waitForText(session, '.status-text', text);
    assert.equal(await session.execute(`return document.querySelector('.status-card').className;`), `status-card ${cls}`);
    const seen = await dot();
    assert.deepEqual(Object.fromEntries(Object.keys(colours).map((k) => [k, seen[k]])), colours, event);
    if (cls === 'status-recording') await keepScreenshot(session, 'recording');
  }

  // A successful result: shown at once, cut to 100 code units, for 4000 ms.
  const requestsBefore = (await service.requests()).length;
  const long = 'Kalvora hört zu. '.repeat(8);
  const timing = await session.executeAsync(
    `const [payload, done] = arguments;
     const card = () => document.querySelector('.status-card');
     const t0 = performance.now();
     let shown = null;
     const watch = new MutationObserver(() => {
       if (shown === null && card().classList.contains('status-success')) {
         shown = { at: performance.now(), text: document.querySelector('.status-text').textContent };
       }
       if (shown !== null && card().classList.contains('status-idle')) {
         watch.disconnect();
         done({ shownAfter: shown.at - t0, shownFor: performance.now() - shown.at, text: shown.text,
                idleText: document.querySelector('.status-text').textContent });
       }
     });
     watch.observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });
     window.__SHELL__.invoke('plugin:event|emit', { event: 'transcription-result', payload });`,
    { success: true, text: long, error: null },
  );
  assert.equal(timing.text, `${long.slice(0, 100)}…`);
  assert.equal(timing.idleText, 'Ready');
  // The timer starts a moment before the status is painted: a few ms of slack, never a shorter wait.
  assert.ok(timing.shownFor >= 3950, JSON.stringify(timing));
  // The success refreshed the account.
  const seen = await service.waitForRequests(requestsBefore + 1);
  assert.equal(seen.at(-1).path, '/api/account');
});

e2eTest(desk, 'choosing a key stores it in the settings file and shows it; the keyboard works too', async (ctx) => {
  await fresh(ctx);
  const { session } = await launchSignedIn(ctx);
  await session.click('.hotkey-clickable');
  await session.waitFor(`return document.querySelectorAll('.hotkey-dropdown > .hotkey-option').length === 19;`);
  assert.deepEqual(
    await session.execute(`return [...document.querySelectorAll('.hotkey-option.active')].map((b) => b.textContent);`),
    ['Right Alt'],
  );
  await session.click('.hotkey-dropdown > .hotkey-option:nth-child(15)');
  await waitForText(session, '.hotkey-clickable', 'F8 ▾');
  assert.equal(await session.execute(`return document.querySelector('.hotkey-dropdown');`), null);
  assert.equal(await settingsFile(ctx), settingsBytes(119, 'en'));
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 119 } });

  // From the keyboard: focus the key, Enter opens on the current key, down twice, Enter chooses.
  await session.execute(`document.querySelector('.hotkey-clickable').focus();`);
  await session.pressKeys(KEYS.enter);
  await session.waitFor(`return document.activeElement?.textContent === 'F8';`);
  await session.pressKeys(KEYS.arrowDown, KEYS.arrowDown, KEYS.enter);
  await waitForText(session, '.hotkey-clickable', 'F10 ▾');
  assert.equal(await session.execute(`return document.activeElement?.classList.contains('hotkey-clickable');`), true);
  assert.equal(await settingsFile(ctx), settingsBytes(121, 'en'));
  // Escape closes without choosing.
  await session.pressKeys(KEYS.space);
  await session.waitFor(`return document.querySelector('.hotkey-dropdown') !== null;`);
  await session.pressKeys(KEYS.arrowDown, KEYS.escape);
  await session.waitFor(`return document.querySelector('.hotkey-dropdown') === null;`);
  assert.equal(await textOf(session, '.hotkey-clickable'), 'F10 ▾');
});

e2eTest(desk, 'choosing a language: new texts, the choice in local storage and the settings file, kept over a restart', async (ctx) => {
  await fresh(ctx);
  let { program, session } = await ctx.launch(launchOpts());
  await session.click('.lang-switcher-btn');
  await session.waitFor(`return document.querySelectorAll('.lang-dropdown > .lang-option').length === 42;`);
  await keepScreenshot(session, 'language-list');
  await session.click('.lang-option[lang="de"]');
  await session.waitFor(`return document.querySelector('.lang-dropdown') === null;`);
  const german = JSON.parse(await readFile(new URL('../../ui/src/i18n/locales/de.json', import.meta.url), 'utf8'));
  await waitForText(session, '.sign-in-desc', german.signIn.description);
  assert.equal(await textOf(session, '.btn-email'), german.signIn.email);
  assert.equal(await textOf(session, '.lang-switcher-btn'), 'Deutsch');
  assert.equal(await session.execute(`return localStorage.getItem('kalvora-locale');`), 'de');
  // The core's copy is written without the page waiting for it.
  await session.waitFor(`return window.__SHELL__.invoke('get_locale').then((l) => l === 'de');`);
  assert.equal(await settingsFile(ctx), settingsBytes(165, 'de'));
  await keepScreenshot(session, 'signed-out-de');

  // Right to left: the document takes the language (a screen reader picks its voice by it) and the direction.
  await session.click('.lang-switcher-btn');
  await session.click('.lang-option[lang="ar"]');
  await waitForText(session, '.lang-switcher-btn', 'العربية');
  assert.deepEqual(await session.execute(`return [document.documentElement.lang, document.documentElement.dir, getComputedStyle(document.body).direction];`), ['ar', 'rtl', 'rtl']);
  await session.click('.lang-switcher-btn');
  await session.click('.lang-option[lang="de"]');
  await waitForText(session, '.lang-switcher-btn', 'Deutsch');

  // A restart starts in German, and tells the core again.
  await program.stop();
  ({ program, session } = await ctx.launch(launchOpts()));
  assert.equal(await textOf(session, '.lang-switcher-btn'), 'Deutsch');
  await waitForText(session, '.sign-in-desc', german.signIn.description);
  assert.equal(await settingsFile(ctx), settingsBytes(165, 'de'));
});

// The boxes of the hint's pieces (its two texts around the key) and of the
// tray guide's (its label, then the three states), as drawn: left, right, top
// and bottom in pixels; with the status card's content edges.
const LINE_BOXES = `
  const edges = (r) => [r.left, r.right, r.top, r.bottom].map((v) => Math.round(v * 100) / 100);
  const pieces = (selector) =>
    [...document.querySelector(selector).childNodes].flatMap((node) => {
      if (node.nodeType === Node.TEXT_NODE) {
        if (node.textContent.trim() === '') return [];
        const range = document.createRange();
        range.selectNodeContents(node);
        return [edges(range.getBoundingClientRect())];
      }
      return [edges(node.getBoundingClientRect())];
    });
  const card = document.querySelector('.status-card');
  const c = card.getBoundingClientRect();
  const s = getComputedStyle(card);
  const caret = document.querySelector('.hotkey-caret').getBoundingClientRect();
  const label = document.createRange();
  label.selectNodeContents(document.querySelector('.hotkey-clickable').firstChild);
  return {
    card: [c.left + parseFloat(s.paddingLeft) + parseFloat(s.borderLeftWidth), c.right - parseFloat(s.paddingRight) - parseFloat(s.borderRightWidth)],
    hint: pieces('.hint'),
    guide: pieces('.tray-guide'),
    caretAfterLabel: caret.left >= label.getBoundingClientRect().right,
    direction: [getComputedStyle(document.querySelector('.hint')).direction, getComputedStyle(document.querySelector('.tray-guide')).direction],
  };`;

// Whether each box comes after the one before it for a reader of the given
// direction: further along the same line, or on a line below (a long
// translation wraps).
const inReadingOrder = (boxes, direction) =>
  boxes.every((box, i) => {
    if (i === 0) return true;
    const before = boxes[i - 1];
    if (box[2] >= before[3]) return true;
    const sameLine = box[2] < before[3] && before[2] < box[3];
    return sameLine && (direction === 'ltr' ? before[1] <= box[0] : box[1] <= before[0]);
  });

e2eTest(desk, 'the hint and the tray guide read in order: right to left in ar, he and fa, left to right in en and de', async (ctx) => {
  await fresh(ctx);
  const { session } = await launchSignedIn(ctx);
  const cases = [
    ['en', 'ltr'],
    ['de', 'ltr'],
    ['ar', 'rtl'],
    ['he', 'rtl'],
    ['fa', 'rtl'],
  ];
  for (const [code, direction] of cases) {
    if (code !== 'en') {
      await session.click('.lang-switcher-btn');
      await session.click(`.lang-option[lang="${code}"]`);
      const texts = JSON.parse(await readFile(new URL(`../../ui/src/i18n/locales/${code}.json`, import.meta.url), 'utf8'));
      await waitForText(session, '.tray-guide > .tray-state:last-child', texts.tray.transcribing);
    }
    const seen = await session.execute(LINE_BOXES);
    const why = `${code}: ${JSON.stringify(seen)}`;
    assert.equal(seen.hint.length, 3, why);
    assert.equal(seen.guide.length, 4, why);
    assert.deepEqual(seen.direction, [direction, direction], why);
    // Each piece follows the one before, and both lines start at the card's edge on the reader's side.
    assert.ok(inReadingOrder(seen.hint, direction) && inReadingOrder(seen.guide, direction), why);
    const [start, edge] = direction === 'ltr' ? [0, seen.card[0]] : [1, seen.card[1]];
    assert.ok(Math.abs(seen.hint[0][start] - edge) < 1 && Math.abs(seen.guide[0][start] - edge) < 1, why);
    // The key's label is an English text in every language: its caret stays after it.
    assert.ok(seen.caretAfterLabel, why);
    if (code !== 'de') await keepScreenshot(session, `signed-in-${code}`);
  }
});

e2eTest(desk, "the desktop's language is the start language until one is chosen", async (ctx) => {
  await fresh(ctx);
  const cases = [
    { env: { LANG: 'de_DE.UTF-8' }, navigator: 'de-DE', name: 'Deutsch' },
    { env: { LANG: 'en_US.UTF-8', LANGUAGE: 'zh_TW:zh_CN' }, navigator: 'zh-TW', name: '中文（繁體）' },
    { env: { LC_ALL: 'pt_BR.UTF-8', LANG: 'de_DE.UTF-8' }, navigator: 'pt-BR', name: 'Português' },
    { env: { LANG: 'nb_NO.UTF-8' }, navigator: 'nb-NO', name: 'English' },
  ];
  for (const c of cases) {
    const { program, session } = await ctx.launch(launchOpts({ env: c.env }));
    const seen = await session.execute(`return [navigator.language, document.querySelector('.lang-switcher-btn').textContent];`);
    assert.deepEqual(seen, [c.navigator, c.name], JSON.stringify(c.env));
    assert.equal(await session.execute(`return localStorage.getItem('kalvora-locale');`), null);
    await program.stop();
  }
  // A choice made in the window wins over the desktop's language.
  let { program, session } = await ctx.launch(launchOpts({ env: { LANG: 'de_DE.UTF-8' } }));
  await session.click('.lang-switcher-btn');
  await session.click('.lang-option[lang="fr"]');
  await waitForText(session, '.lang-switcher-btn', 'Français');
  await program.stop();
  ({ program, session } = await ctx.launch(launchOpts({ env: { LANG: 'de_DE.UTF-8' } })));
  assert.equal(await textOf(session, '.lang-switcher-btn'), 'Français');
});

e2eTest(desk, 'the style: the values of a handful of classes, and no text can be selected', async (ctx) => {
  await fresh(ctx);
  const { program, session } = await ctx.launch(launchOpts());
  assert.deepEqual(
    await styleOf(session, '.btn-google', ['paddingTop', 'paddingLeft', 'borderTopLeftRadius', 'borderTopColor', 'fontSize', 'fontWeight', 'display', 'columnGap', 'width']),
    {
      paddingTop: '10px',
      paddingLeft: '16px',
      borderTopLeftRadius: '8px',
      borderTopColor: 'oklch(0.63 0.005 90)',
      fontSize: '13px',
      fontWeight: '500',
      display: 'flex',
      columnGap: '9px',
      width: '324px', // the window's 380 less the column's 28 on each side
    },
  );
  assert.deepEqual(await styleOf(session, '.google-mark', ['width', 'height', 'flexShrink']), { width: '16px', height: '16px', flexShrink: '0' });
  assert.deepEqual(await styleOf(session, '.btn-email', ['paddingTop', 'borderTopColor', 'color', 'backgroundColor']), {
    paddingTop: '9px',
    borderTopColor: 'oklch(0.63 0.005 90)',
    color: 'rgb(104, 98, 94)',
    backgroundColor: 'rgba(0, 0, 0, 0)',
  });
  assert.deepEqual(await styleOf(session, 'main.app', ['paddingTop', 'paddingLeft', 'paddingBottom', 'minHeight', 'flexDirection']), {
    paddingTop: '28px',
    paddingLeft: '28px',
    paddingBottom: '20px',
    minHeight: '460px',
    flexDirection: 'column',
  });
  assert.deepEqual(await styleOf(session, '.version', ['fontSize', 'color']), { fontSize: '11px', color: 'rgb(115, 111, 108)' });

  await program.stop();
  const { session: signedIn } = await launchSignedIn(ctx);
  assert.deepEqual(
    await styleOf(signedIn, '.status-card', ['borderTopLeftRadius', 'borderTopColor', 'borderTopWidth', 'backgroundColor', 'paddingTop', 'paddingLeft', 'marginTop']),
    {
      borderTopLeftRadius: '10px',
      borderTopColor: 'oklch(0.92 0.005 90)',
      borderTopWidth: '1px',
      backgroundColor: 'rgb(255, 255, 255)',
      paddingTop: '16px',
      paddingLeft: '18px',
      marginTop: '20px',
    },
  );
  assert.deepEqual(await styleOf(signedIn, '.plan-free', ['backgroundColor', 'color', 'textTransform', 'fontSize']), {
    backgroundColor: 'rgb(240, 238, 235)',
    color: 'rgb(104, 98, 94)',
    textTransform: 'uppercase',
    fontSize: '10px',
  });
  assert.deepEqual(await styleOf(signedIn, '.usage-bar-fill', ['backgroundColor', 'transitionProperty', 'transitionDuration']), {
    backgroundColor: 'rgb(35, 88, 138)',
    transitionProperty: 'width',
    transitionDuration: '0.5s',
  });
  const kbd = await styleOf(signedIn, '.hint kbd', ['fontFamily', 'backgroundColor', 'borderTopColor', 'lineHeight']);
  assert.deepEqual({ ...kbd, lineHeight: Number(parseFloat(kbd.lineHeight).toFixed(3)) }, {
    fontFamily: await signedIn.execute(`return getComputedStyle(document.body).fontFamily;`),
    backgroundColor: 'rgb(246, 245, 241)',
    borderTopColor: 'oklch(0.63 0.005 90)',
    lineHeight: 18.7, // 1.7 × 11px
  });
  assert.deepEqual(await styleOf(signedIn, '.tray-icon', ['width', 'height']), { width: '14px', height: '14px' });

  // Nothing can be selected: the recognised text neither, nor by a triple click.
  await emit(signedIn, 'transcription-result', { success: true, text: 'select me if you can', error: null });
  await waitForText(signedIn, '.status-text', 'select me if you can');
  assert.equal((await styleOf(signedIn, '.status-text', ['webkitUserSelect'])).webkitUserSelect, 'none');
  const selected = await signedIn.execute(`
    const el = document.querySelector('.status-text');
    const r = el.getBoundingClientRect();
    for (const detail of [1, 2, 3]) {
      const init = { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5, detail };
      el.dispatchEvent(new MouseEvent('mousedown', init));
      el.dispatchEvent(new MouseEvent('mouseup', init));
    }
    document.execCommand('selectAll');
    return window.getSelection().toString();`);
  assert.equal(selected, '');
});

e2eTest(desk, 'both lists stay inside the 380 × 460 window: the key list opens downward, the language list upward', async (ctx) => {
  await fresh(ctx);
  const { session } = await launchSignedIn(ctx);
  const box = (listSelector, triggerSelector) =>
    session.execute(
      `const [l, t] = [...arguments].map((s) => document.querySelector(s).getBoundingClientRect());
       return { window: [innerWidth, innerHeight], list: [l.left, l.top, l.right, l.bottom], trigger: [t.top, t.bottom] };`,
      listSelector,
      triggerSelector,
    );
  const inside = (b) => b.list[0] >= 0 && b.list[1] >= 0 && b.list[2] <= b.window[0] && b.list[3] <= b.window[1];

  await session.click('.hotkey-clickable');
  await session.waitFor(`return document.querySelector('.hotkey-dropdown') !== null;`);
  const keys = await box('.hotkey-dropdown', '.hotkey-clickable');
  assert.deepEqual(keys.window, [380, 460]);
  assert.ok(inside(keys), JSON.stringify(keys));
  assert.ok(keys.list[1] >= keys.trigger[1], `the key list opens below the key: ${JSON.stringify(keys)}`);
  assert.deepEqual(await styleOf(session, '.hotkey-dropdown', ['width', 'maxHeight', 'zIndex', 'boxShadow']), {
    width: '140px',
    maxHeight: '200px',
    zIndex: '50',
    boxShadow: 'rgba(0, 0, 0, 0.08) 0px 4px 12px 0px',
  });
  await keepScreenshot(session, 'key-list');

  // A press on the switcher closes the key list and opens the language list.
  await session.click('.lang-switcher-btn');
  await session.waitFor(`return document.querySelector('.lang-dropdown') !== null && document.querySelector('.hotkey-dropdown') === null;`);
  const langs = await box('.lang-dropdown', '.lang-switcher-btn');
  assert.ok(inside(langs), JSON.stringify(langs));
  assert.ok(langs.list[3] <= langs.trigger[0], `the language list opens above its button: ${JSON.stringify(langs)}`);
  // The chevron turns over 0.15 s and ends upside down.
  assert.equal((await styleOf(session, '.lang-chevron', ['transitionDuration'])).transitionDuration, '0.15s');
  await session.waitFor(`return getComputedStyle(document.querySelector('.lang-chevron')).transform === 'matrix(-1, 0, 0, -1, 0, 0)';`);
  await keepScreenshot(session, 'language-list-signed-in');
  // Escape closes it and the focus is back on the button.
  await session.execute(`document.querySelector('.lang-option.active').focus();`);
  await session.pressKeys(KEYS.escape);
  await session.waitFor(`return document.querySelector('.lang-dropdown') === null && document.activeElement?.classList.contains('lang-switcher-btn');`);
});

e2eTest(desk, 'a long e-mail and name are cut with an ellipsis on one line; a long text wraps in the card', async (ctx) => {
  await fresh(ctx);
  const email = `a.very.long.address.for.testing.${'x'.repeat(40)}@kalvora.test`;
  const name = `Maximiliane Alexandra ${'Y'.repeat(40)}`;
  await service.control('POST', 'account', {
    success: true,
    user: { email, name },
    usage: { minutesUsed: 45, minuteLimit: 30 },
    subscription: { plan: 'premium' },
  });
  const { session } = await launchSignedIn(ctx);
  const cut = (selector) =>
    session.execute(
      `const el = document.querySelector(arguments[0]);
       const s = getComputedStyle(el);
       return { text: el.textContent, cut: el.scrollWidth > el.clientWidth, ellipsis: s.textOverflow, oneLine: el.getClientRects().length === 1 && el.offsetHeight < 2 * parseFloat(s.fontSize) * 1.5, width: el.clientWidth };`,
      selector,
    );
  const card = await cut('.account-email');
  assert.deepEqual({ ...card, width: undefined }, { text: email, cut: true, ellipsis: 'ellipsis', oneLine: true, width: undefined });
  const user = await cut('.topright-user');
  assert.deepEqual({ ...user, width: undefined }, { text: name, cut: true, ellipsis: 'ellipsis', oneLine: true, width: undefined });
  assert.ok(user.width <= 140, JSON.stringify(user));
  // Usage above the limit: a full bar, the manage button for a plan that is not free.
  assert.equal(await session.execute(`return document.querySelector('.usage-bar-fill').style.width;`), '100%');
  assert.equal(await textOf(session, '.account-actions > .btn-manage'), 'Manage subscription');
  assert.equal(await textOf(session, '.account-plan'), 'Premium');

  const words = 'Überdurchschnittlich lange Wörter wie Donaudampfschifffahrtsgesellschaftskapitän brechen um.';
  await emit(session, 'transcription-result', { success: true, text: words, error: null });
  await waitForText(session, '.status-text', words);
  const wrap = await session.execute(`
    const el = document.querySelector('.status-text');
    const card = document.querySelector('.status-card').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { lines: Math.round(r.height / parseFloat(getComputedStyle(el).lineHeight)), inside: r.right <= card.right, overflow: el.scrollWidth > el.clientWidth };`);
  assert.ok(wrap.lines >= 2 && wrap.inside && !wrap.overflow, JSON.stringify(wrap));
  await keepScreenshot(session, 'long-texts');
});

e2eTest(desk, 'every language name in the switcher renders with real glyphs, none as a missing-glyph box', async (ctx) => {
  await fresh(ctx);
  const { session } = await ctx.launch(launchOpts());
  await session.click('.lang-switcher-btn');
  await session.waitFor(`return document.querySelectorAll('.lang-option').length === 42;`);
  // Each character drawn in the list's own font, next to characters that no
  // font has (a noncharacter and one of the last private-use plane): a
  // character drawn exactly as those is a missing glyph.
  const result = await session.execute(`
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (font, ch) => {
      g.clearRect(0, 0, 48, 48);
      g.font = font;
      g.fillStyle = '#000';
      g.fillText(ch, 8, 32);
      return Array.from(g.getImageData(0, 0, 48, 48).data).join(',');
    };
    const out = { names: [], missing: [], controls: null };
    for (const option of document.querySelectorAll('.lang-option')) {
      const font = getComputedStyle(option).font.replace(/\\d+(\\.\\d+)?px/, '32px');
      const tofu = [draw(font, '\\uFFFF'), draw(font, '\\u{10FFFD}')];
      out.controls ??= { tofuAlike: tofu[0] === tofu[1], letterDiffers: draw(font, 'A') !== tofu[0], tofuDrawn: tofu[0] !== draw(font, ' ') };
      out.names.push(option.textContent);
      for (const ch of option.textContent) {
        if (/\\s/.test(ch)) continue;
        if (tofu.includes(draw(font, ch))) out.missing.push(option.textContent + ': U+' + ch.codePointAt(0).toString(16).toUpperCase());
      }
    }
    return out;`);
  assert.equal(result.names.length, 42);
  // The check can tell: both unknown characters draw the same box, and a letter is not it.
  assert.deepEqual(result.controls, { tofuAlike: true, letterDiffers: true, tofuDrawn: true });
  assert.deepEqual(result.missing, []);
  await keepScreenshot(session, 'language-names');
});
