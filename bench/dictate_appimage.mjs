// The key binding's command from the AppImage beside the package's, in the
// same run on the same private desktop: each "--dictate stop" from start to
// exit, answered by one running program (started from the AppImage, as from
// the menu). "stop" with no recording running changes nothing, so a thousand
// of them leave the program as it was. Run through bench/dictate_appimage.
//
// Fairness: the three commands alternate, in turn order rotated each round,
// so load from other work on the machine falls on all alike; the one-minute
// load average is printed with the figures. The package's command is the
// file the .deb installs as /usr/bin/kalvora, unpacked from it.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { startDesktop, stopProcess } from '../tests/e2e/lib/desktop.mjs';
import { median } from './lib/proc.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '200' },
    appimage: { type: 'string' },
    deb: { type: 'string' },
  },
});
const runs = Number(opts.runs);
if (!(runs >= 1) || !opts.appimage || !opts.deb) {
  console.error('dictate_appimage: --appimage FILE and --deb FILE are needed, and --runs at least 1');
  process.exit(2);
}
const appimage = resolve(opts.appimage);
const loadavg = async () => (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');

const work = await mkdtemp(join(tmpdir(), 'kalvora-dictate-bench-'));
const desktop = await startDesktop();
let program = null;
try {
  const unpacked = join(work, 'deb');
  const x = spawnSync('dpkg-deb', ['-x', resolve(opts.deb), unpacked]);
  if (x.status !== 0) throw new Error(`dpkg-deb -x failed: ${x.stderr}`);
  const command = join(unpacked, 'usr', 'bin', 'kalvora');

  const profile = await desktop.makeProfile('bench');
  const env = { ...desktop.envFor(profile), TMPDIR: work };
  program = spawn(appimage, [], { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  desktop.track(program, { group: true });
  let programErr = '';
  program.stderr.on('data', (d) => (programErr += d));

  const variants = [
    { key: 'package', label: "the package's command", file: command, env },
    { key: 'appimage', label: 'the AppImage', file: appimage, env },
    { key: 'mounted', label: 'the AppImage, mounted', file: appimage, env: { ...env, APPIMAGE_MOUNT: '1' } },
  ];
  const once = (v) => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(v.file, ['--dictate', 'stop'], { env: v.env, encoding: 'utf8' });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    return { ms, status: r.status, stderr: r.stderr };
  };

  // Until the program owns its name on the bus, the command says it is not
  // running.
  const end = Date.now() + 60000;
  for (;;) {
    const r = once(variants[0]);
    if (r.status === 0) break;
    if (Date.now() > end) throw new Error(`the program did not come up: ${r.stderr}\n${programErr}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  for (const v of variants) {
    const r = once(v);
    if (r.status !== 0) throw new Error(`${v.label} --dictate stop failed (${r.status}): ${r.stderr}`);
  }

  const loadStart = await loadavg();
  const times = Object.fromEntries(variants.map((v) => [v.key, []]));
  for (let i = 0; i < runs; i++) {
    for (let j = 0; j < variants.length; j++) {
      const v = variants[(i + j) % variants.length];
      const r = once(v);
      if (r.status !== 0) throw new Error(`${v.label} --dictate stop failed (${r.status}): ${r.stderr}`);
      times[v.key].push(r.ms);
    }
  }
  const loadEnd = await loadavg();

  const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.9))];
  const base = median(times.package);
  console.log(`"--dictate stop" answered by a running program, ${runs} runs of each, alternating`);
  console.log(`load average: ${loadStart} at start, ${loadEnd} at end; ${env.TMPDIR} as TMPDIR`);
  console.log(`${'command'.padEnd(26)}${'median ms'.padStart(11)}${'p90 ms'.padStart(9)}${'x package'.padStart(11)}`);
  for (const v of variants) {
    const m = median(times[v.key]);
    console.log(
      `${v.label.padEnd(26)}${m.toFixed(2).padStart(11)}${p90(times[v.key]).toFixed(2).padStart(9)}${(m / base).toFixed(2).padStart(11)}`,
    );
  }
} finally {
  if (program) await stopProcess(program, { group: true });
  await desktop.stop();
  await rm(work, { recursive: true, force: true });
}
