// Start-up cost of the program next to the bare reference window, measured in
// the same run on the same private desktop: time from launch to the first
// painted frame of the view the user sees, memory once idle (private and
// total, by process), and idle CPU and wake-ups over a long steady window.
// Run through bench/startup.
//
// Fairness: both binaries get the same environment, the same desktop and the
// same rule for the first frame. KALVORA_TRACE_FIRST_VIEW names the view by a
// selector that matches the program's signed-out view and the reference's
// page alike; each reports two animation frames after a matching element
// appears (the second rAF callback runs after the frame that holds it is
// painted), through a script message to its own UI process, which writes
// the milliseconds since the kernel started the process. The program's figure
// includes what it does before it knows which view to show (its loading view,
// the stored-token lookup in the secret store); the reference has none of
// that, which is the point of a floor.
//
// Launches alternate between the two, so load from other work on the machine
// falls on both alike; the one-minute load average is printed with the figures.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { availableParallelism } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startDesktop, stopProcess } from '../tests/e2e/lib/desktop.mjs';
import { gdbus, startKeyring } from '../tests/e2e/lib/keyring.mjs';
import { startTrayHost } from '../tests/e2e/lib/tray.mjs';
import { median, threadUsage } from './lib/proc.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString());
// The signed-out view, which a program with no stored token shows.
const FIRST_VIEW = 'main.app .sign-in-panel';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    'settle-ms': { type: 'string', default: '15000' },
    'idle-ms': { type: 'string', default: '60000' },
    reference: { type: 'string' },
    program: { type: 'string' },
    // Other builds of the program (say, main before a change), measured in
    // the same run next to it; may be given more than once.
    baseline: { type: 'string', multiple: true, default: [] },
    // A StatusNotifierWatcher and host on the bus, so the program's tray
    // icon is a StatusNotifierItem rather than the XEmbed fallback.
    'tray-host': { type: 'boolean', default: false },
    'page-bytes': { type: 'string' },
  },
});

// What the page costs at start: index.html and the scripts and styles it
// names (locale chunks load later and are left out).
function pageBytes(dist) {
  const index = join(dist, 'index.html');
  if (!existsSync(index)) return null;
  const html = readFileSync(index, 'utf8');
  let total = statSync(index).size;
  for (const m of html.matchAll(/(?:src|href)="\/?([^"#?]+\.(?:js|css))"/g)) {
    const file = join(dist, m[1]);
    if (existsSync(file)) total += statSync(file).size;
  }
  return total;
}

if (opts['page-bytes'] !== undefined) {
  const n = pageBytes(resolve(opts['page-bytes']));
  if (n === null) process.exit(1);
  console.log(n);
  process.exit(0);
}

const runs = Number(opts.runs);
const settleMs = Number(opts['settle-ms']);
const idleMs = Number(opts['idle-ms']);
if (!(runs >= 1) || !(settleMs >= 0) || !(idleMs > 0)) {
  console.error('startup: --runs must be at least 1, --settle-ms at least 0 and --idle-ms above 0');
  process.exit(2);
}
// Shorter windows catch one-off work such as the first garbage collection,
// which falls at different times in the two (see the README).
if (settleMs < 15000 || idleMs < 60000) {
  console.error(`startup: settle ${settleMs} ms / idle ${idleMs} ms is shorter than 15 s / 60 s: idle figures will not be steady`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null; // the process or thread has gone
  }
};

function readStat(pid) {
  const text = read(`/proc/${pid}/stat`);
  if (text === null) return null;
  const close = text.lastIndexOf(')');
  const comm = text.slice(text.indexOf('(') + 1, close);
  const f = text.slice(close + 2).split(' ');
  // f[0] is field 3 (state): ppid is field 4, utime 14, stime 15 (these count
  // the threads that have already ended too).
  return { pid, comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
}

// The program and everything it started: web process, network process and
// whatever helpers stand between them.
function processTree(root) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).map(readStat).filter(Boolean);
  const children = new Map();
  for (const p of all) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const out = [];
  const queue = all.filter((p) => p.pid === root);
  while (queue.length) {
    const p = queue.shift();
    out.push(p);
    queue.push(...(children.get(p.pid) ?? []));
  }
  return out;
}

// The kernel cuts names to 15 characters; the root is named by its role so
// that the program's and the reference's rows line up.
function role(p, root) {
  if (p.pid === root) return 'window process';
  if (p.comm.startsWith('WebKitWebProces')) return 'WebKitWebProcess';
  if (p.comm.startsWith('WebKitNetworkPr')) return 'WebKitNetworkProcess';
  return p.comm;
}

function snapshot(root) {
  return processTree(root).map((p) => ({ ...p, role: role(p, root), threads: threadUsage(p.pid) ?? new Map() }));
}

function memoryKb(pid) {
  const text = read(`/proc/${pid}/smaps_rollup`) ?? '';
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
  return { pss: field('Pss'), pssAnon: field('Pss_Anon') };
}

const add = (obj, key, n) => {
  obj[key] = (obj[key] ?? 0) + n;
};

// Use over the idle window, by role, from snapshots taken every second: a
// thread that ends inside the window (WebKit retires idle workers) keeps
// what it used up to its last snapshot, so at most its last second is lost;
// such threads are counted. Clock ticks, which include ended threads, are
// kept beside the finer figures as a check; each process's count is cut to
// whole ticks, so one tick more can stand for far less than 10 ms of work.
function idleUse(snapshots, seconds) {
  const first = snapshots[0];
  const last = snapshots.at(-1);
  const seen = new Map(); // tid -> {role, from, to}
  for (const [i, snap] of snapshots.entries()) {
    for (const p of snap) {
      for (const [tid, t] of p.threads) {
        const known = seen.get(tid);
        if (known) known.to = t;
        // Born inside the window: all it did counts.
        else seen.set(tid, { role: p.role, from: i === 0 ? t : { cpuNs: 0, wakeups: 0 }, to: t });
      }
    }
  }
  const alive = new Set(last.flatMap((p) => [...p.threads.keys()]));
  const cpuMsPerMin = {};
  const wakeupsPerS = {};
  let threadsEnded = 0;
  for (const [tid, { role: r, from, to }] of seen) {
    add(cpuMsPerMin, r, (to.cpuNs - from.cpuNs) / 1e6 / (seconds / 60));
    add(wakeupsPerS, r, (to.wakeups - from.wakeups) / seconds);
    if (!alive.has(tid)) threadsEnded++;
  }
  const before = new Map(first.map((p) => [p.pid, p.ticks]));
  const ticks = {};
  for (const p of last) add(ticks, p.role, p.ticks - (before.get(p.pid) ?? 0));
  return { cpuMsPerMin, wakeupsPerS, ticks, threadsEnded };
}

const loadavg = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

function firstFrame(child, timeoutMs) {
  return new Promise((resolveP, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no first-frame line within ${timeoutMs} ms:\n${text}`)), timeoutMs);
    child.stderr.on('data', (d) => {
      text += d;
      const m = text.match(/^\[shell\] first-frame (\d+)$/m);
      if (m) {
        clearTimeout(timer);
        resolveP(Number(m[1]));
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`exited (status ${code}, signal ${signal}) before its first frame:\n${text}`));
    });
  });
}

async function measureOnce(desktop, variant, index) {
  const profile = await desktop.makeProfile(`${variant.key}-${index}`);
  const load = loadavg();
  const launched = performance.now();
  const child = spawn(variant.bin, variant.args, {
    env: desktop.envFor(profile, { KALVORA_TRACE_STARTUP: '1', KALVORA_TRACE_FIRST_VIEW: FIRST_VIEW }),
    cwd: profile.home,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  desktop.track(child, { group: true });
  const failed = new Promise((_, reject) => child.once('error', reject));
  try {
    const firstFrameMs = await Promise.race([firstFrame(child, 30000), failed]);
    const seenMs = performance.now() - launched;
    await sleep(settleMs);
    const t0 = performance.now();
    const snapshots = [snapshot(child.pid)];
    for (let due = 1000; due < idleMs; due += 1000) {
      await sleep(t0 + due - performance.now());
      snapshots.push(snapshot(child.pid));
    }
    await sleep(t0 + idleMs - performance.now());
    snapshots.push(snapshot(child.pid));
    const seconds = (performance.now() - t0) / 1000;
    const after = snapshots.at(-1);
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${variant.label} ended while idle`);
    const pssMb = {};
    const privateMb = {};
    for (const p of after) {
      const m = memoryKb(p.pid);
      add(pssMb, p.role, m.pss / 1024);
      add(privateMb, p.role, m.pssAnon / 1024);
    }
    return { firstFrameMs, seenMs, loadavg: load, pssMb, privateMb, ...idleUse(snapshots, seconds) };
  } finally {
    await stopProcess(child, { group: true });
  }
}

const sum = (obj) => Object.values(obj).reduce((a, b) => a + b, 0);

const variants = [
  // The program turns hardware acceleration off and with it WebKit's DMA-BUF
  // renderer; its floor does the same.
  { key: 'reference', label: 'bare window', bin: opts.reference, args: ['--hw-accel=never'] },
  { key: 'program', label: 'program', bin: opts.program, args: [] },
  ...opts.baseline.map((bin, i) => ({ key: `baseline${i + 1}`, label: `baseline ${i + 1}`, bin, args: [] })),
].map((v) => ({ ...v, bin: v.bin && resolve(v.bin) }));
for (const v of variants) {
  if (!v.bin || !existsSync(v.bin)) {
    console.error(`startup: missing binary for ${v.label}: ${v.bin}`);
    process.exit(1);
  }
}

const loadAtStart = readFileSync('/proc/loadavg', 'utf8').trim();
const desktop = await startDesktop();
const results = Object.fromEntries(variants.map((v) => [v.key, []]));
try {
  // A desktop's secret store, unlocked and holding no entry: the program's
  // token lookup gets a real answer ("none") and it shows the signed-out view.
  await startKeyring(desktop);
  const items = await gdbus(desktop, [
    '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.SearchItems', '{}',
  ]);
  if (!/^\((@ao )?\[\], (@ao )?\[\]\)$/.test(items.trim())) throw new Error(`the fresh secret store is not empty: ${items}`);
  if (opts['tray-host']) await startTrayHost(desktop);

  for (let i = 0; i < runs; i++) {
    const order = i % 2 ? [...variants].reverse() : variants;
    for (const v of order) {
      const r = await measureOnce(desktop, v, i);
      results[v.key].push(r);
      process.stderr.write(
        `run ${i + 1}/${runs} ${v.key}: first frame ${r.firstFrameMs} ms, private ${sum(r.privateMb).toFixed(1)} MB, ` +
          `PSS ${sum(r.pssMb).toFixed(1)} MB, CPU ${sum(r.cpuMsPerMin).toFixed(1)} ms/min, ` +
          `wake-ups ${sum(r.wakeupsPerS).toFixed(2)}/s, load ${r.loadavg}` +
          (r.threadsEnded ? `, ${r.threadsEnded} threads ended while idle (up to a second of each is not counted)` : '') +
          '\n',
      );
    }
  }
} finally {
  await desktop.stop();
}
const loadAtEnd = readFileSync('/proc/loadavg', 'utf8').trim();

// Medians over launches, per row: the sum over processes is a row of its own
// (the median of the sums, not the sum of the medians).
const ROLES = ['window process', 'WebKitWebProcess', 'WebKitNetworkProcess'];
function rows(key, measure) {
  const per = (pick) => Object.fromEntries(variants.map((v) => [v.key, median(results[v.key].map(pick))]));
  const others = new Set();
  for (const v of variants) for (const r of results[v.key]) for (const k of Object.keys(r[key])) if (!ROLES.includes(k)) others.add(k);
  return [
    { name: measure, values: per((r) => sum(r[key])) },
    ...[...ROLES, ...others].map((k) => ({ name: `  ${k}`, values: per((r) => r[key][k] ?? 0) })),
  ];
}

const table = [
  { name: 'first frame, ms', values: Object.fromEntries(variants.map((v) => [v.key, median(results[v.key].map((r) => r.firstFrameMs))])), digits: 0 },
  { name: '  seen by the bench, ms', values: Object.fromEntries(variants.map((v) => [v.key, median(results[v.key].map((r) => r.seenMs))])), digits: 0 },
  ...rows('privateMb', 'private memory (Pss_Anon), MB').map((r) => ({ ...r, digits: 1 })),
  ...rows('pssMb', 'total memory (PSS), MB').map((r) => ({ ...r, digits: 1 })),
  ...rows('cpuMsPerMin', 'idle CPU, ms per minute').map((r) => ({ ...r, digits: 1 })),
  ...rows('ticks', `  (clock ticks in the ${(idleMs / 1000).toFixed(0)} s, all processes)`).slice(0, 1).map((r) => ({ ...r, digits: 1 })),
  ...rows('wakeupsPerS', 'idle wake-ups, per second').map((r) => ({ ...r, digits: 2 })),
];

const loads = variants.flatMap((v) => results[v.key].map((r) => r.loadavg));
const width = 44;
const col = 14;
const ratio = (p, r) => (r > 0 ? (p / r).toFixed(2) : p > 0 ? 'n/a (floor 0)' : '-');
console.log(
  `\nStart-up, medians of ${runs} launches of each, alternating (one Xvfb, private bus with gnome-keyring, fresh profile per launch)`,
);
console.log(`first frame: of "${FIRST_VIEW}" (the signed-out view); idle: settle ${settleMs / 1000} s after it, then ${idleMs / 1000} s`);
console.log(
  `machine: ${availableParallelism()} CPUs; 1-min load average at launches min ${Math.min(...loads).toFixed(2)}, median ${median(loads).toFixed(2)}, max ${Math.max(...loads).toFixed(2)}` +
    ` (loadavg before: ${loadAtStart}; after: ${loadAtEnd})\n`,
);
const baselines = variants.filter((v) => v.key.startsWith('baseline'));
console.log(
  `${''.padEnd(width)}${'bare window'.padStart(col)}${'program'.padStart(col)}${'ratio'.padStart(col)}` +
    baselines.map((b, i) => `${b.label.padStart(col)}${`prog/base ${i + 1}`.padStart(col)}`).join(''),
);
for (const row of table) {
  const ref = row.values.reference;
  const prog = row.values.program;
  console.log(
    `${row.name.padEnd(width)}${ref.toFixed(row.digits).padStart(col)}${prog.toFixed(row.digits).padStart(col)}${ratio(prog, ref).padStart(col)}` +
      baselines.map((b) => `${row.values[b.key].toFixed(row.digits).padStart(col)}${ratio(prog, row.values[b.key]).padStart(col)}`).join(''),
  );
}

const first = table[0].values;
const pick = (name) => table.find((r) => r.name === name).values;
const MEASURES = [
  ['start', first],
  ['private memory', pick('private memory (Pss_Anon), MB')],
  ['total memory', pick('total memory (PSS), MB')],
  ['idle CPU', pick('idle CPU, ms per minute')],
  ['wake-ups', pick('idle wake-ups, per second')],
];
const summary = (title, of, to) =>
  console.log(`${title}: ${MEASURES.map(([label, v]) => `${label} ${ratio(v[of], v[to])}`).join(', ')}`);
console.log('');
summary('program / bare window', 'program', 'reference');
for (const b of baselines) {
  summary(`${b.label} / bare window`, b.key, 'reference');
  summary(`program / ${b.label} (${b.bin})`, 'program', b.key);
}

const outDir = join(repo, 'bench/results');
await mkdir(outDir, { recursive: true });
const outFile = join(outDir, `startup-${new Date().toISOString().replace(/[:.]/g, '-')}.json`);
await writeFile(
  outFile,
  JSON.stringify({ runs, settleMs, idleMs, firstView: FIRST_VIEW, baselines: opts.baseline, trayHost: opts['tray-host'], loadAtStart, loadAtEnd, table, results }, null, 2),
);
console.log(`\nraw figures: ${outFile}`);
