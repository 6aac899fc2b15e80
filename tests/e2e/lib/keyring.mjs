// A real gnome-keyring on a private desktop's bus, and reads of the program's
// entry straight from the store (never through the program).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

export function gdbus(desktop, args) {
  return desktop.run('gdbus', ['call', '--session', ...args]);
}

// Started before the program touches the bus, unlocked with a password so
// that the login collection is a real encrypted one. No DISPLAY: with one,
// an unlock prompt could open and block every lookup.
export async function startKeyring(desktop) {
  const profile = await desktop.makeProfile('keyring');
  const env = desktop.envFor(profile);
  delete env.DISPLAY;
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  desktop.track(child);
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  child.stdin.end('e2e-keyring-password');
  const end = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`gnome-keyring-daemon exited (${child.exitCode}): ${log}`);
    const owned = await gdbus(desktop, [
      '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets',
    ]).catch(() => '');
    if (owned.trim() === '(true,)') return;
    if (Date.now() > end) throw new Error(`gnome-keyring-daemon did not take org.freedesktop.secrets: ${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The items that carry the entry of application `appId`, read from the
// store itself: {unlocked: [paths], locked: [paths]}.
export async function tokenEntries(desktop, appId) {
  const out = await gdbus(desktop, [
    '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.SearchItems', `{'service': '${appId}', 'account': 'default'}`,
  ]);
  const m = /^\((?:@ao )?\[(.*?)\], (?:@ao )?\[(.*?)\]\)$/.exec(out.trim());
  assert.ok(m, `SearchItems answered ${out}`);
  const paths = (list) => [...list.matchAll(/'([^']+)'/g)].map((x) => x[1]);
  return { unlocked: paths(m[1]), locked: paths(m[2]) };
}

export async function clearEntries(desktop, appId) {
  for (const path of (await tokenEntries(desktop, appId)).unlocked) {
    await gdbus(desktop, ['--dest', 'org.freedesktop.secrets', '--object-path', path, '--method', 'org.freedesktop.Secret.Item.Delete']);
  }
  assert.deepEqual(await tokenEntries(desktop, appId), { unlocked: [], locked: [] });
}

// The token itself, read from the store over a session of our own (a plain
// session is bound to the connection that opened it, so one process does
// both): the secret as text, or null when no unlocked entry exists.
const READ_SECRET = `
import sys, dbus
bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets'),
                         'org.freedesktop.Secret.Service')
unlocked, _locked = service.SearchItems({'service': sys.argv[1], 'account': 'default'})
if not unlocked:
    print('null')
    sys.exit(0)
_, session = service.OpenSession('plain', dbus.String('', variant_level=1))
secrets = service.GetSecrets(unlocked, session)
values = [bytes(secrets[path][2]).decode('utf-8') for path in unlocked]
import json
print(json.dumps(values[0] if len(values) == 1 else values))
`;

export async function storedToken(desktop, appId) {
  // Debian's own Python, which has python3-dbus.
  return JSON.parse(await desktop.run('/usr/bin/python3', ['-c', READ_SECRET, appId]));
}
