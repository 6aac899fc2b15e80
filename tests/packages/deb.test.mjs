// The Debian package that scripts/package makes: Debian's own checkers find
// nothing wrong with it, and installed into a clean Debian 12 tree (made by
// mmdebstrap, cached between runs) it starts for a normal user, and its
// launcher is still the menu's entry and the link handler after that run.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { APP_ID } from '../e2e/lib/service.mjs';
import { BUILD, ROOT, VERSION, built, execFileP } from './lib.mjs';

const DEB = `kalvora_${VERSION}_amd64.deb`;

// Info tags that lintian gives this package and that do not apply to it.
const NOT_APPLICABLE = {
  // The "misspelt" word is the start of its correction: GCC writes short
  // texts into place as 8-byte immediates in the code, so the strings lintian
  // reads end where a piece ends ("…type the characte" of "character"); no
  // word of ours is misspelt.
  'spelling-error-in-binary': (rest) => {
    const m = rest.match(/^(\S+) (\S+) \[usr\/(?:bin|libexec\/kalvora)\/kalvora\]$/);
    return m !== null && m[2].startsWith(m[1]) && m[2] !== m[1];
  },
};

// Every line of a checker's output that is an error or a warning, or an
// info tag that is not known not to apply.
function complaints(output) {
  return output
    .split('\n')
    .filter((l) => /^[EWIPX]: /.test(l))
    .filter((l) => {
      const m = l.match(/^I: \S+: (\S+) (.*)$/);
      return !(m && NOT_APPLICABLE[m[1]]?.(m[2]));
    });
}

test('lintian --pedantic, desktop-file-validate and appstreamcli validate --pedantic find nothing wrong', async (t) => {
  const deb = built(DEB);
  const lintian = await execFileP('lintian', ['--pedantic', '--display-info', '--suppress-tags', 'running-as-root', deb])
    .catch((e) => e);
  assert.deepEqual(complaints(`${lintian.stdout}`), [], lintian.stdout);

  const dir = await mkdtemp(join(BUILD, 'deb-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  await execFileP('dpkg-deb', ['-x', deb, dir]);
  const entry = join(dir, 'usr/share/applications', `${APP_ID}.desktop`);
  const desktop = await execFileP('desktop-file-validate', [entry]);
  assert.equal(desktop.stdout + desktop.stderr, '');
  const metainfo = join(dir, 'usr/share/metainfo', `${APP_ID}.metainfo.xml`);
  const appstream = await execFileP('appstreamcli', ['validate', '--pedantic', '--no-net', '--no-color', metainfo]);
  const problems = appstream.stdout.split('\n').filter((l) => /^[EW]: /.test(l));
  assert.deepEqual(problems, [], appstream.stdout);
  assert.match(await readFile(metainfo, 'utf8'), new RegExp(`<release version="${VERSION.replace(/\./g, '\\.')}"`));

  // What the binary cannot tell shlibdeps is named.
  const control = (await execFileP('dpkg-deb', ['-f', deb, 'Depends', 'Recommends'])).stdout;
  assert.match(control, /^Depends: .*\bca-certificates\b.*\blibwebkit2gtk-4\.1-0\b/m);
  assert.match(control, /^Recommends: gnome-keyring$/m);
});

test('installed into a clean Debian 12, it starts for a normal user and its launcher stays the menu entry and link handler', { timeout: 600000 }, async (t) => {
  const deb = built(DEB);
  const tree = (await execFileP(join(ROOT, 'tests/packages/debian-tree'), ['--download', deb], { timeout: 300000 })).stdout.trim();
  const work = await mkdtemp(join('/var/tmp', 'kalvora-install-'));
  t.after(() => rm(work, { recursive: true, force: true }));
  const root = join(work, 'root');
  await execFileP('cp', ['-a', '--reflink=auto', tree, root]);
  await copyFile(deb, join(root, 'root/kalvora.deb'));
  await copyFile(join(ROOT, 'tests/packages/in-tree.sh'), join(root, 'root/in-tree.sh'));
  // Built here against the same Debian 12 GIO the tree gets from the package.
  const { stdout: flags } = await execFileP('pkg-config', ['--cflags', '--libs', 'gio-unix-2.0']);
  await mkdir(join(root, 'usr/local/bin'), { recursive: true });
  await execFileP('gcc', ['-o', join(root, 'usr/local/bin/gio-menu'), join(ROOT, 'tests/packages/gio_menu.c'), ...flags.trim().split(/\s+/)]);
  await chmod(join(root, 'usr/local/bin/gio-menu'), 0o755);

  // Everything started in the tree ends with its PID namespace; the start has
  // no network, and so no way to the machine's own X servers and buses.
  const inside = (part, net) =>
    execFileP(
      'unshare',
      ['--mount', '--pid', '--fork', ...net, '--propagation', 'private', 'sh', '-c',
        `mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" && mount -t tmpfs tmpfs "$1/tmp" && exec chroot "$1" /bin/bash /root/in-tree.sh "$2" "$3"`,
        'sh', root, part, APP_ID],
      { timeout: 300000, maxBuffer: 1 << 24 },
    ).catch((e) => e);
  const installed = await inside('install', []);
  assert.equal(installed.code ?? 0, 0, `${installed.stderr}\n${installed.stdout}`);
  const started = await inside('start', ['--net']);
  assert.equal(started.code ?? 0, 0, `${started.stderr}\n${started.stdout}`);
  const run = { stdout: installed.stdout + started.stdout, stderr: started.stderr };
  const seen = Object.fromEntries(
    run.stdout.split('\n').filter(Boolean).map((l) => [l.slice(0, l.indexOf(' ')), l.slice(l.indexOf(' ') + 1).trim()]),
  );
  const log = seen.log ?? '';

  assert.equal(seen['ca-certificates'], 'install ok installed');
  assert.notEqual(seen['gnome-keyring'], 'install ok installed', 'a recommendation only');
  assert.equal(seen.window, "IsViewable", `${run.stdout}\n${run.stderr}`);
  assert.equal(seen.webkit, 'WebKitNetworkPr WebKitWebProces', log);
  const launcher = `/usr/share/applications/${APP_ID}.desktop`;
  assert.equal(seen.before, `menu shown ${launcher} handler none -`);
  assert.equal(seen['user-entries'], '0', 'no entry of the program hides the launcher');
  assert.equal(seen.after, `menu shown ${launcher} handler ${APP_ID}.desktop ${launcher}`);
});
