// The real program, driven in a private desktop: its window, its page, the
// setting commands and their file, the command errors, single instance,
// deep links, hiding on close, the URL opener and a failing start.
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { e2eTest, useDesktop } from './lib/harness.mjs';
import { regionStats } from './lib/png.mjs';
import { coverWith, findWindows, inputFocus, poll, requestClose, stackingOrder } from './lib/x11.mjs';

const desk = useDesktop();

const configFile = (profile) => join(profile.configHome, 'kalvora', 'config.json');

async function theWindow(desktop, accept = (w) => w.length === 1) {
  return poll(() => findWindows(desktop, 'Kalvora'), accept, { timeoutMs: 5000 });
}

e2eTest(desk, 'main window: one 380 × 460 window titled "Kalvora" showing the page', async (ctx) => {
  const { session } = await ctx.launch();
  const windows = await theWindow(ctx.desktop);
  assert.deepEqual(
    windows.map((w) => [w.name, w.width, w.height, w.mapped]),
    [['Kalvora', 380, 460, true]],
  );
  assert.equal(await session.execute('return location.href'), 'app://localhost/');
  assert.equal(await session.execute('return document.querySelector("span.version")?.textContent'), 'v0.1.0');

  const image = await session.screenshot();
  assert.deepEqual([image.width, image.height], [380, 460]);
  const logo = await session.execute(
    `const r = document.querySelector('h1.logo').getBoundingClientRect();
     return { x: r.x, y: r.y, width: r.width, height: r.height };`,
  );
  assert.ok(logo.width > 0 && logo.height > 0, `logo has a size: ${JSON.stringify(logo)}`);
  // The page's own background, read where nothing is drawn: the corner.
  const background = image.pixel(1, image.height - 2);
  const inLogo = regionStats(image, logo, background);
  assert.ok(inLogo.differing > 0.05 * inLogo.total, `logo painted: ${JSON.stringify(inLogo)}`);
  const whole = regionStats(image, { x: 0, y: 0, width: image.width, height: image.height });
  assert.ok(whole.colours > 16, `not a blank window: ${whole.colours} colours`);
});

e2eTest(desk, 'settings: defaults, the exact file the setters write, and a restart', async (ctx) => {
  let { program, session } = await ctx.launch();
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 165 } });
  assert.deepEqual(await session.call('get_locale'), { ok: true, value: 'en' });

  assert.deepEqual(await session.call('set_hotkey', { vk: 162 }), { ok: true, value: null });
  assert.deepEqual(await session.call('set_locale', { locale: 'fr' }), { ok: true, value: null });
  const expected = '{\n  "hotkey_vk": 162,\n  "locale": "fr"\n}';
  assert.equal(await readFile(configFile(ctx.profile), 'utf8'), expected);
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 162 } });
  assert.deepEqual(await session.call('get_locale'), { ok: true, value: 'fr' });

  // The page sends its own language at every start: with no stored choice
  // and no browser language of its list that is "en", which replaces the
  // file's "fr" and keeps the file's key code.
  await program.stop();
  ({ program, session } = await ctx.launch());
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 162 } });
  assert.deepEqual(await session.call('get_locale'), { ok: true, value: 'en' });
  assert.equal(await readFile(configFile(ctx.profile), 'utf8'), '{\n  "hotkey_vk": 162,\n  "locale": "en"\n}');

  // With the choice stored as the language switcher stores it, "fr" lasts.
  assert.deepEqual(await session.call('set_locale', { locale: 'fr' }), { ok: true, value: null });
  await session.execute('localStorage.setItem("kalvora-locale", "fr")');
  await program.stop();
  ({ program, session } = await ctx.launch());
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 162 } });
  assert.deepEqual(await session.call('get_locale'), { ok: true, value: 'fr' });
  assert.equal(await readFile(configFile(ctx.profile), 'utf8'), expected);
});

e2eTest(desk, 'commands: refused calls answer with their texts and change nothing', async (ctx) => {
  const { program, session } = await ctx.launch();
  const cases = [
    { cmd: 'get_hotkeys', args: {}, error: 'Command get_hotkeys not found' },
    { cmd: 'set_hotkey', args: { vk: '165' }, prefix: 'invalid args `vk` for command `set_hotkey`: ' },
    {
      cmd: 'set_hotkey',
      args: {},
      error: 'invalid args `vk` for command `set_hotkey`: command set_hotkey missing required key vk',
    },
    { cmd: 'set_hotkey', args: { vk: -1 }, prefix: 'invalid args `vk` for command `set_hotkey`: ' },
    { cmd: 'plugin:window|close', args: {}, error: 'Command plugin:window|close not allowed by ACL' },
  ];
  for (const c of cases) {
    const reply = await session.call(c.cmd, c.args);
    const what = `${c.cmd} ${JSON.stringify(c.args)}`;
    assert.equal(reply.ok, false, `${what} is refused: ${JSON.stringify(reply)}`);
    assert.equal(reply.errorType, 'string', `${what} rejects with a plain text`);
    if (c.error) assert.equal(reply.error, c.error, what);
    else assert.ok(reply.error.startsWith(c.prefix) && reply.error.length > c.prefix.length, `${what}: ${reply.error}`);
  }
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 165 } });
  const file = await readFile(configFile(ctx.profile), 'utf8').catch(() => null);
  if (file !== null) assert.equal(JSON.parse(file).hotkey_vk, 165, file);
  // The refused close left the window where it was.
  assert.deepEqual((await theWindow(ctx.desktop)).map((w) => w.mapped), [true]);
  assert.equal(program.running, true);
});

e2eTest(desk, 'second launch: exits 0, opens no window, brings the first one back', async (ctx) => {
  const { program } = await ctx.launch();
  const [win] = await theWindow(ctx.desktop);

  // Visible but covered by another program's window that has the keyboard.
  const cover = await coverWith(ctx.desktop);
  assert.equal(await inputFocus(ctx.desktop), cover.win.id);
  const again = await program.launchAgain([]);
  assert.equal(again.status, 0, again.stderr);
  const stack = await poll(
    () => stackingOrder(ctx.desktop),
    (ids) => ids.indexOf(win.id) > ids.indexOf(cover.win.id),
  );
  assert.ok(stack.indexOf(win.id) > stack.indexOf(cover.win.id), `raised above the other window: ${stack}`);
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'has the input focus');
  cover.stop();

  // Hidden by a close request: a second launch shows the same window again.
  await requestClose(ctx.desktop, win.id);
  await theWindow(ctx.desktop, (w) => w.length === 1 && !w[0].mapped);
  const again2 = await program.launchAgain([]);
  assert.equal(again2.status, 0, again2.stderr);
  const shown = await theWindow(ctx.desktop, (w) => w.length === 1 && w[0].mapped);
  assert.deepEqual(
    shown.map((w) => [w.id, w.mapped]),
    [[win.id, true]],
  );
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'focused again');
  assert.equal(program.running, true);
});

e2eTest(desk, 'deep link: a second launch with a kalvora URL reaches the page', async (ctx) => {
  const { program, session } = await ctx.launch();
  const [win] = await theWindow(ctx.desktop);
  const url = 'kalvora://auth/callback?token=abc';
  const events = await session.collectEvents(['deep-link://new-url']);
  const cover = await coverWith(ctx.desktop);
  const again = await program.launchAgain([url]);
  assert.equal(again.status, 0, again.stderr);
  assert.deepEqual(await events.waitFor(1), [{ name: 'deep-link://new-url', arg: [url] }]);
  assert.deepEqual(await session.call('plugin:deep-link|get_current'), { ok: true, value: [url] });
  const stack = await poll(
    () => stackingOrder(ctx.desktop),
    (ids) => ids.indexOf(win.id) > ids.indexOf(cover.win.id),
  );
  assert.ok(stack.indexOf(win.id) > stack.indexOf(cover.win.id), `came to the front: ${stack}`);
  assert.equal(await poll(() => inputFocus(ctx.desktop), (id) => id === win.id), win.id, 'has the input focus');
  cover.stop();
});

e2eTest(desk, 'deep link: the desktop hands kalvora URLs to the running program', async (ctx) => {
  const { session } = await ctx.launch();
  const mimeapps = await readFile(join(ctx.profile.configHome, 'mimeapps.list'), 'utf8');
  const entry = mimeapps.match(/^x-scheme-handler\/kalvora=([^;\n]+\.desktop)/m)?.[1];
  assert.ok(entry, `a default handler for kalvora: ${mimeapps}`);
  const desktopFile = await readFile(join(ctx.profile.dataHome, 'applications', entry), 'utf8');
  assert.match(desktopFile, /^MimeType=.*x-scheme-handler\/kalvora;/m);

  // What a browser does at the end of the sign-in flow.
  const url = 'kalvora://auth/callback?token=xyz';
  const events = await session.collectEvents(['deep-link://new-url']);
  await ctx.desktop.run('gio', ['open', url], { profile: ctx.profile, timeoutMs: 15000 });
  assert.deepEqual(await events.waitFor(1, 10000), [{ name: 'deep-link://new-url', arg: [url] }]);
});

e2eTest(desk, 'closing the window hides it; the process and the page live on', async (ctx) => {
  const { program, session } = await ctx.launch();
  const [win] = await theWindow(ctx.desktop);
  await session.execute('window.__e2eMark = "before close"');

  await requestClose(ctx.desktop, win.id);
  const hidden = await theWindow(ctx.desktop, (w) => w.length === 1 && !w[0].mapped);
  assert.deepEqual(hidden.map((w) => [w.id, w.mapState]), [[win.id, 'IsUnMapped']]);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(program.running, true);

  assert.equal((await program.launchAgain([])).status, 0);
  await theWindow(ctx.desktop, (w) => w.length === 1 && w[0].mapped);
  assert.equal(await session.execute('return window.__e2eMark'), 'before close');
  assert.deepEqual(await session.call('get_hotkey'), { ok: true, value: { vk: 165 } });
});

e2eTest(desk, 'links: modified clicks and _blank links open the default browser, the page stays', async (ctx) => {
  const browser = await ctx.desktop.installFakeBrowser(ctx.profile);
  const { session } = await ctx.launch();
  await session.execute('window.__e2eMark = "page kept"');
  const cases = [
    { url: 'https://example.com/x', modifiers: { ctrlKey: true } },
    { url: 'https://example.com/shift', modifiers: { shiftKey: true } },
    { url: 'http://example.com/blank', modifiers: {}, target: '_blank' },
  ];
  for (const [i, c] of cases.entries()) {
    await session.execute(
      `const [url, target, modifiers] = arguments;
       const a = document.createElement('a');
       a.href = url;
       if (target) a.target = target;
       a.textContent = 'link';
       document.body.append(a);
       a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...modifiers }));`,
      c.url,
      c.target ?? null,
      c.modifiers,
    );
    assert.deepEqual(
      await browser.waitForOpened(i + 1),
      cases.slice(0, i + 1).map((k) => k.url),
      JSON.stringify(c),
    );
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await session.execute('return location.href'), 'app://localhost/');
  assert.equal(await session.execute('return window.__e2eMark'), 'page kept');
  assert.equal((await browser.opened()).length, cases.length);
});

e2eTest(desk, 'a failing deep-link registration stops the start with status 101', async (ctx) => {
  const cases = [
    {
      name: 'the folder for desktop entries is a regular file',
      async prepare(p) {
        await writeFile(join(p.dataHome, 'applications'), 'not a folder');
      },
    },
    {
      name: 'the configuration folder is a regular file',
      async prepare(p) {
        await rm(p.configHome, { recursive: true });
        await writeFile(p.configHome, 'not a folder');
      },
    },
  ];
  const prefix = 'Failed to setup app: error encountered during setup hook: ';
  for (const c of cases) {
    const profile = await ctx.desktop.makeProfile(`broken-${cases.indexOf(c)}-${Date.now()}`);
    await c.prepare(profile);
    const program = await ctx.start({ profile, automation: false });
    const { status } = await program.waitExit(20000);
    const stderr = await program.stderr();
    assert.equal(status, 101, `${c.name}: ${stderr}`);
    const line = stderr.split('\n').find((l) => l.includes(prefix));
    assert.ok(line && line.length > line.indexOf(prefix) + prefix.length, `${c.name}: ${stderr}`);
  }
});
