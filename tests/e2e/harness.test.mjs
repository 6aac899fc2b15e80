// The harness, proven against the reference window in bench/reference before
// the program's own tests rely on it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { assertNoFlatpakInfo } from './lib/desktop.mjs';
import { e2eTest, useDesktop } from './lib/harness.mjs';
import { decodePng, regionStats } from './lib/png.mjs';
import { runOnce } from './lib/program.mjs';
import { findWindows, poll, requestClose } from './lib/x11.mjs';

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
let reference;

before(async () => {
  const { stdout } = await execFileP(join(repo, 'bench/reference/build.sh'), [join(repo, 'build-bench/reference-e2e')]);
  reference = stdout.trim().split('\n').pop();
});

const desk = useDesktop();

e2eTest(desk, 'desktop: children see only the private display, bus and folders', async ({ desktop, profile }) => {
  const env = desktop.envFor(profile);
  const out = await desktop.run('sh', ['-c', 'env; stat -c "%a" "$XDG_RUNTIME_DIR"'], { profile });
  const seen = Object.fromEntries(
    out
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  for (const key of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    assert.equal(seen[key], env[key], key);
  }
  for (const key of ['HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    assert.ok(seen[key].startsWith(desktop.root), `${key} is inside the desktop's folder`);
  }
  assert.equal(seen.NO_AT_BRIDGE, '1');
  assert.equal(seen.GSETTINGS_BACKEND, 'memory');
  assert.equal(seen.WAYLAND_DISPLAY, undefined);
  assert.match(out.trim().split('\n').pop(), /^700$/);

  // The bus is ours: it answers, and activates nothing behind the test's back.
  const names = await desktop.run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListActivatableNames'], { profile });
  assert.equal(names.trim(), "(['org.freedesktop.DBus'],)");
  assert.ok(desktop.busAddress.includes(desktop.root), desktop.busAddress);

  const xdpy = await desktop.run('xwininfo', ['-root'], { profile });
  assert.match(xdpy, /Width: 1280/);
});

test('desktop: refuses to start while a Flatpak marker is present', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'kalvora-marker-'));
  const marker = join(dir, '.flatpak-info');
  assert.doesNotThrow(() => assertNoFlatpakInfo(marker));
  await writeFile(marker, '');
  assert.throws(() => assertNoFlatpakInfo(marker), /\.flatpak-info exists/);
  await rm(dir, { recursive: true });
});

e2eTest(desk, 'program: driven window, page, screenshot and stderr', async (ctx) => {
  // The picture must be right in both of WebKit's rendering modes.
  for (const accel of ['--hw-accel=default', '--hw-accel=never']) {
    const { program, session } = await ctx.launch({ bin: reference, args: [accel], env: { KALVORA_TRACE_STARTUP: '1' } });
    assert.equal(await session.execute('return location.href'), 'app://localhost/');
    assert.equal(await session.execute('return arguments[0] + arguments[1]', 2, 3), 5);
    assert.equal(
      await session.executeAsync('const done = arguments[arguments.length - 1]; setTimeout(() => done("late"), 30);'),
      'late',
    );
    await assert.rejects(session.execute('throw new Error("boom")'), /boom/);
    await assert.rejects(
      session.waitFor('return window.neverSet === true', { timeoutMs: 300 }),
      /waitFor timed out after 300 ms: return window\.neverSet/,
    );

    const [win, ...others] = await findWindows(ctx.desktop, 'Kalvora');
    assert.deepEqual(others, []);
    assert.deepEqual([win.width, win.height, win.mapped], [380, 460, true]);

    const shot = join(ctx.profile.home, 'shot.png');
    const image = await session.screenshot(shot);
    assert.deepEqual([image.width, image.height], [380, 460], accel);
    const saved = decodePng(await readFile(shot));
    assert.deepEqual([saved.width, saved.height, saved.pixel(30, 30)], [380, 460, image.pixel(30, 30)], accel);
    const logo = await session.execute(
      'const r = document.querySelector("h1.logo").getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height};',
    );
    const background = image.pixel(image.width - 2, image.height - 2);
    const inLogo = regionStats(image, logo, background);
    const empty = regionStats(image, { x: 0, y: 300, width: 380, height: 100 }, background);
    assert.ok(inLogo.differing > 20, `${accel}: logo pixels differ from background: ${JSON.stringify(inLogo)}`);
    assert.equal(empty.differing, 0, `${accel}: empty area is plain: ${JSON.stringify(empty)}`);
    // The page's own background colour (#f6f6f4), not black or uninitialised.
    assert.deepEqual(background, [0xf6, 0xf6, 0xf4, 255], accel);

    assert.match(await program.stderr(), /^\[shell\] first-frame \d+$/m);
    assert.equal(program.running, true);
    await program.stop();
  }
});

e2eTest(desk, 'program: a close request from outside reaches the window', async (ctx) => {
  const { program } = await ctx.launch({ bin: reference });
  const [win] = await findWindows(ctx.desktop, 'Kalvora');
  await requestClose(ctx.desktop, win.id);
  // The reference hides on close, as the program does.
  const after = await poll(() => findWindows(ctx.desktop, 'Kalvora'), (w) => w.length === 1 && !w[0].mapped);
  assert.deepEqual(after.map((w) => [w.id, w.mapState]), [[win.id, 'IsUnMapped']]);
  assert.equal(program.running, true);
});

e2eTest(desk, 'bridge helpers: results, rejections and events as the page sees them', async (ctx) => {
  const { session } = await ctx.launch({ bin: reference });
  // The reference has no bridge: a fake one in the page stands in for it.
  await session.execute(`
    const listeners = {};
    window.__SHELL__ = {
      invoke: (cmd, args) => cmd === 'echo' ? Promise.resolve(args) : cmd === 'nothing' ? Promise.resolve(undefined)
        : Promise.reject('Command ' + cmd + ' not found'),
      listen: (name, handler) => { (listeners[name] ??= []).push(handler); return Promise.resolve(() => {}); },
    };
    window.fakeEmit = (name, payload) => (listeners[name] || []).forEach((h) => h(payload));`);
  assert.deepEqual(await session.call('echo', { vk: 162 }), { ok: true, value: { vk: 162 } });
  assert.deepEqual(await session.call('nothing'), { ok: true, value: null });
  assert.deepEqual(await session.call('get_hotkeys'), {
    ok: false,
    error: 'Command get_hotkeys not found',
    errorType: 'string',
  });

  const events = await session.collectEvents(['a-b', 'c']);
  assert.deepEqual(await events.read(), []);
  await session.execute('fakeEmit("c", [1]); fakeEmit("other", 0); fakeEmit("a-b", {x: "y"});');
  assert.deepEqual(await events.waitFor(2), [
    { name: 'c', arg: [1] },
    { name: 'a-b', arg: { x: 'y' } },
  ]);
});

e2eTest(desk, 'second launches: status and output, and a launch that hangs is ended', async (ctx) => {
  const { program } = await ctx.launch({ bin: reference });
  const bad = await program.launchAgain(['--no-such-flag']);
  assert.deepEqual([bad.status, bad.stderr], [2, 'reference: unknown argument --no-such-flag\n']);
  // Without automation the reference is an ordinary first instance on this
  // bus: it never exits, so the time-out must end it.
  const started = Date.now();
  await assert.rejects(program.launchAgain([], { timeoutMs: 1500 }), /did not exit within 1500 ms/);
  assert.ok(Date.now() - started < 5000);
  const left = await poll(() => findWindows(ctx.desktop, 'Kalvora'), (w) => w.length === 1);
  assert.equal(left.length, 1, 'the hung launch was ended with its window');
});

e2eTest(desk, 'fake browser: the desktop opens web links with it', async ({ desktop, profile }) => {
  const browser = await desktop.installFakeBrowser(profile);
  await desktop.run('gio', ['open', 'https://example.com/x?a=1&b=2'], { profile });
  await desktop.run('gio', ['open', 'http://example.org/'], { profile });
  assert.deepEqual(await browser.waitForOpened(2), ['https://example.com/x?a=1&b=2', 'http://example.org/']);
  const list = await readFile(join(profile.configHome, 'mimeapps.list'), 'utf8');
  assert.match(list, /^x-scheme-handler\/https=fake-browser\.desktop$/m);
});

test('artifacts: kept with their path printed when a test fails, none when it passes', { timeout: 90000 }, async () => {
  const dir = await mkdtemp(join(tmpdir(), 'kalvora-artifacts-'));
  // Without this the inner runner would report to ours instead of printing.
  const { NODE_TEST_CONTEXT, ...outer } = process.env;
  const run = (extra) =>
    new Promise((resolveP) => {
      execFile(
        process.execPath,
        ['--test', '--test-reporter=tap', join(here, 'lib/selftest-fixture.mjs')],
        { env: { ...outer, KALVORA_BIN: reference, KALVORA_E2E_ARTIFACTS: dir, ...extra }, timeout: 80000 },
        (error, stdout, stderr) => resolveP({ status: error ? error.code : 0, output: stdout + stderr }),
      );
    });
  try {
    const pass = await run({});
    assert.equal(pass.status, 0, pass.output);
    assert.deepEqual(await readdir(dir), []);

    const fail = await run({ SELFTEST_FAIL: '1' });
    assert.notEqual(fail.status, 0);
    const kept = join(dir, 'selftest-fixture-run');
    assert.ok(fail.output.includes(kept), fail.output);
    assert.deepEqual((await readdir(kept)).sort(), ['driver-1.stderr', 'error.txt', 'program-1.stderr', 'screenshot-1.png']);
    assert.match(await readFile(join(kept, 'program-1.stderr'), 'utf8'), /\[shell\] first-frame \d+/);
    assert.match(await readFile(join(kept, 'error.txt'), 'utf8'), /asked to fail/);
    const png = decodePng(await readFile(join(kept, 'screenshot-1.png')));
    assert.deepEqual([png.width, png.height], [380, 460]);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test('teardown: the program, the bus and X are gone, and so are the folders', { timeout: 60000 }, async () => {
  const { startDesktop } = await import('./lib/desktop.mjs');
  const { startProgram } = await import('./lib/program.mjs');
  const desktop = await startDesktop();
  const program = await startProgram(desktop, { bin: reference, automation: false });
  await poll(() => findWindows(desktop, 'Kalvora'), (w) => w.length === 1, { timeoutMs: 10000 });
  const pids = { program: program.pid, bus: desktop.bus.pid, xvfb: desktop.xvfb.pid };
  const root = desktop.root;
  const exited = program.exit;
  await desktop.stop();
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  assert.deepEqual(Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, alive(pid)])), {
    program: false,
    bus: false,
    xvfb: false,
  });
  // Ended by the harness, not by losing its bus (a GApplication exits with
  // status 143 on its own then).
  assert.deepEqual(await exited, { status: null, signal: 'SIGTERM' });
  assert.equal(existsSync(root), false);
});
