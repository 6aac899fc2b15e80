// Starting the program where the desktop is not as it should be: each
// environment ends the start with one line that says why and status 101, or,
// where the environment can be mended by ignoring a bad value, the program
// runs. Never a crash, never GTK's own exit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { e2eTest, useDesktop } from './lib/harness.mjs';
import { findWindows, poll } from './lib/x11.mjs';

const desk = useDesktop();

const isRoot = process.getuid?.() === 0;
const canUnshare = isRoot && (() => {
  try {
    execFileSync('unshare', ['--mount', 'true']);
    return true;
  } catch {
    return false;
  }
})();

const RUN_FAILED = 'error while running application: ';

e2eTest(desk, 'a start without a usable display or session bus ends with status 101 and the reason', async (ctx) => {
  const cases = [
    { name: 'DISPLAY unset', env: { DISPLAY: null }, reason: 'cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set' },
    // Xvfb -displayfd hands out the lowest free numbers, so this one has no server.
    { name: 'DISPLAY names no server', env: { DISPLAY: ':64999' }, reason: 'cannot open display: :64999' },
    {
      name: 'the bus address leads nowhere',
      env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(ctx.profile.runtimeDir, 'no-bus')}` },
      reason: 'cannot connect to the session bus: Could not connect: No such file or directory',
    },
    {
      // Without a display GLib cannot launch a bus of its own (autolaunch,
      // where dbus-x11 is installed), so the start has no bus wherever it runs.
      name: 'no bus address at all',
      env: { DBUS_SESSION_BUS_ADDRESS: null, DISPLAY: null },
      reason: /^cannot connect to the session bus \(DBUS_SESSION_BUS_ADDRESS is not set\): .+/,
    },
  ];
  for (const c of cases) {
    const program = await ctx.start({ env: c.env, automation: false });
    const { status, signal } = await program.waitExit(20000);
    const stderr = await program.stderr();
    assert.deepEqual({ status, signal }, { status: 101, signal: null }, `${c.name}: ${stderr}`);
    const lines = stderr.split('\n').filter(Boolean);
    assert.equal(lines.length, 1, `${c.name}: one line, not ${JSON.stringify(lines)}`);
    assert.ok(lines[0].startsWith(RUN_FAILED), `${c.name}: ${lines[0]}`);
    const reason = lines[0].slice(RUN_FAILED.length);
    if (c.reason instanceof RegExp) assert.match(reason, c.reason, c.name);
    else assert.equal(reason, c.reason, c.name);
  }
  assert.deepEqual(await findWindows(ctx.desktop, 'Kalvora'), [], 'no window was made');
});

// With a display but no bus address, GLib launches a bus for the program
// where dbus-x11 is installed (and notes it in the home folder), and
// the program runs on it; elsewhere the start ends as without a display. The
// desktop's teardown ends that bus, what it activated, and their mounts.
e2eTest(desk, 'no bus address with a display: a bus GLib launches serves, or the reason', async (ctx) => {
  const program = await ctx.start({ env: { DBUS_SESSION_BUS_ADDRESS: null }, automation: false });
  const outcome = await Promise.race([
    program.waitExit(20000).then((exit) => ({ exit })),
    poll(() => findWindows(ctx.desktop, 'Kalvora'), (w) => w.length === 1 && w[0].mapped, { timeoutMs: 20000 }).then(
      () => ({ window: true }),
      () => ({}),
    ),
  ]);
  // dbus-launch notes each bus it launches in the user's home folder.
  const launched = (await readdir(join(ctx.profile.home, '.dbus', 'session-bus')).catch(() => [])).length > 0;
  const stderr = await program.stderr();
  if (launched) {
    assert.ok(outcome.window && program.running, `a bus was launched, yet: ${JSON.stringify(outcome)} ${stderr}`);
    await program.stop();
  } else {
    assert.deepEqual(outcome.exit, { status: 101, signal: null }, stderr);
    assert.match(stderr, /^error while running application: cannot connect to the session bus \(DBUS_SESSION_BUS_ADDRESS is not set\): .+\n$/);
  }
});

e2eTest(desk, 'a second launch needs no display: it reaches the running program and exits 0', async (ctx) => {
  const program = await ctx.start({ automation: false });
  await poll(() => findWindows(ctx.desktop, 'Kalvora'), (w) => w.length === 1 && w[0].mapped, { timeoutMs: 15000 });
  const again = await program.launchAgain([]).catch((e) => e);
  assert.equal(again.status, 0, again.stderr ?? String(again));
  const headless = await ctx.start({ env: { DISPLAY: null }, automation: false });
  const { status } = await headless.waitExit(10000);
  assert.equal(status, 0, await headless.stderr());
  assert.equal(await headless.stderr(), '');
  assert.ok(program.running, 'the first instance still runs');
});

e2eTest(desk, 'an unusable home folder ends the start with status 101 and the reason', async (ctx, t) => {
  const cases = [
    {
      name: 'HOME is a regular file',
      async prepare(p) {
        const file = join(p.home, '..', 'home-file');
        await writeFile(file, 'not a folder');
        return { env: { HOME: file, XDG_CONFIG_HOME: null, XDG_DATA_HOME: null, XDG_CACHE_HOME: null } };
      },
    },
  ];
  if (canUnshare) {
    // Root may write anywhere, so a read-only home is a read-only mount, in a
    // mount namespace of the program's own.
    cases.push({
      name: 'HOME is read-only',
      async prepare(p) {
        return {
          env: { XDG_CONFIG_HOME: null, XDG_DATA_HOME: null, XDG_CACHE_HOME: null },
          wrap: ['unshare', '--mount', 'sh', '-c', `mount --bind -o ro "$HOME" "$HOME" && exec "$@"`, 'sh'],
        };
      },
    });
  } else {
    t.diagnostic('read-only home not tried: needs root for a private mount');
  }
  const prefix = 'Failed to setup app: error encountered during setup hook: ';
  for (const c of cases) {
    const profile = await ctx.desktop.makeProfile(`home-${cases.indexOf(c)}-${Date.now()}`);
    const { env, wrap } = await c.prepare(profile);
    const program = await ctx.start({ profile, env, automation: false, wrap });
    const { status } = await program.waitExit(20000);
    const stderr = await program.stderr();
    assert.equal(status, 101, `${c.name}: ${stderr}`);
    const line = stderr.split('\n').find((l) => l.startsWith(prefix));
    assert.ok(line && line.length > prefix.length, `${c.name}: ${stderr}`);
  }
});

e2eTest(desk, 'relative XDG folders are ignored: nothing is written under the working folder', async (ctx) => {
  const cwd = join(ctx.profile.home, 'started-here');
  await mkdir(cwd);
  const env = {
    XDG_CONFIG_HOME: 'rel/config',
    XDG_DATA_HOME: 'rel/data',
    XDG_CACHE_HOME: 'rel/cache',
    XDG_RUNTIME_DIR: 'rel/runtime',
    XDG_DATA_DIRS: 'rel/share:/usr/share',
  };
  const { program, session } = await ctx.launch({ env, cwd });
  assert.deepEqual(await session.call('set_locale', { locale: 'de' }), { ok: true, value: null });
  assert.deepEqual(await readdir(cwd), [], 'nothing under the working folder');
  // The desktop's defaults under HOME are used instead.
  const entries = await readdir(join(ctx.profile.home, '.local/share/applications'));
  assert.ok(entries.some((e) => e.endsWith('.desktop')), JSON.stringify(entries));
  const config = JSON.parse(await readFile(join(ctx.profile.home, '.config/kalvora/config.json'), 'utf8'));
  assert.equal(config.locale, 'de');
  const stderr = await program.stderr();
  for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR'])
    assert.match(stderr, new RegExp(`^\\[shell\\] ignoring ${name}: "rel/`, 'm'));
  assert.match(stderr, /^\[shell\] ignoring the relative entries of XDG_DATA_DIRS$/m);
});
