// Start-up cost of the program next to the bare reference window, measured in
// the same run on the same private desktop: time from launch to the first
// rendered frame, memory once idle, and idle CPU. Run through bench/startup.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startDesktop, stopProcess } from '../tests/e2e/lib/desktop.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString());

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' },
    'settle-ms': { type: 'string', default: '3000' },
    'idle-ms': { type: 'string', default: '5000' },
    reference: { type: 'string' },
    program: { type: 'string' },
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const comm = text.slice(text.indexOf('(') + 1, close);
    const f = text.slice(close + 2).split(' ');
    // f[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
    return { pid, comm, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}

// The program and everything it started: web process, network process and
// whatever helpers (bubblewrap, D-Bus proxy) stand between them.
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

function pssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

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
  const launched = performance.now();
  const child = spawn(variant.bin, variant.args, {
    env: desktop.envFor(profile, { KALVORA_TRACE_STARTUP: '1' }),
    cwd: profile.home,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  desktop.track(child, { group: true });
  const failed = new Promise((_, reject) => child.once('error', reject));
  try {
    const reportedMs = await Promise.race([firstFrame(child, 30000), failed]);
    const seenMs = performance.now() - launched;
    await sleep(settleMs);
    const tree = processTree(child.pid);
    const pss = {};
    for (const p of tree) pss[p.comm] = (pss[p.comm] ?? 0) + pssKb(p.pid);
    const before = new Map(tree.map((p) => [p.pid, p.ticks]));
    const t0 = performance.now();
    await sleep(idleMs);
    const seconds = (performance.now() - t0) / 1000;
    let ticks = 0;
    const cpu = {};
    for (const p of processTree(child.pid)) {
      const used = p.ticks - (before.get(p.pid) ?? 0);
      ticks += used;
      cpu[p.comm] = (cpu[p.comm] ?? 0) + (used / CLK_TCK / seconds) * 100;
    }
    return {
      reportedMs,
      seenMs,
      pssMb: Object.values(pss).reduce((a, b) => a + b, 0) / 1024,
      pssByProcessMb: Object.fromEntries(Object.entries(pss).map(([k, v]) => [k, v / 1024])),
      cpuPercent: (ticks / CLK_TCK / seconds) * 100,
      cpuByProcessPercent: cpu,
      processes: tree.length,
    };
  } finally {
    await stopProcess(child, { group: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

const variants = [
  { key: 'ref-default', label: 'reference, acceleration default', bin: opts.reference, args: [] },
  { key: 'ref-never', label: 'reference, acceleration NEVER', bin: opts.reference, args: ['--hw-accel=never'] },
  { key: 'program', label: 'program (build/kalvora)', bin: opts.program, args: [] },
].map((v) => ({ ...v, bin: v.bin && resolve(v.bin) }));
for (const v of variants) {
  if (!v.bin || !existsSync(v.bin)) {
    console.error(`startup: missing binary for ${v.label}: ${v.bin}`);
    process.exit(1);
  }
}

const desktop = await startDesktop();
const results = Object.fromEntries(variants.map((v) => [v.key, []]));
try {
  for (let i = 0; i < runs; i++) {
    // Rotating the order keeps any warming of the machine from favouring one.
    const order = variants.map((_, j) => variants[(i + j) % variants.length]);
    for (const v of order) {
      const r = await measureOnce(desktop, v, i);
      results[v.key].push(r);
      process.stderr.write(
        `run ${i + 1}/${runs} ${v.key}: first frame ${r.reportedMs} ms, PSS ${r.pssMb.toFixed(1)} MB, idle CPU ${r.cpuPercent.toFixed(2)} %\n`,
      );
    }
  }
} finally {
  await desktop.stop();
}

const summary = {};
for (const v of variants) {
  const rs = results[v.key];
  const byProcess = {};
  for (const r of rs) for (const [k, mb] of Object.entries(r.pssByProcessMb)) (byProcess[k] ??= []).push(mb);
  const cpuByProcess = {};
  for (const r of rs) for (const [k, pc] of Object.entries(r.cpuByProcessPercent)) (cpuByProcess[k] ??= []).push(pc);
  summary[v.key] = {
    label: v.label,
    firstFrameMs: median(rs.map((r) => r.reportedMs)),
    seenMs: median(rs.map((r) => r.seenMs)),
    pssMb: median(rs.map((r) => r.pssMb)),
    cpuPercent: median(rs.map((r) => r.cpuPercent)),
    pssByProcessMb: Object.fromEntries(Object.entries(byProcess).map(([k, xs]) => [k, median(xs)])),
    // Means, not medians: idle use comes in single clock ticks.
    cpuByProcessPercent: Object.fromEntries(
      Object.entries(cpuByProcess).map(([k, xs]) => [k, xs.reduce((a, b) => a + b, 0) / xs.length]),
    ),
    cpuMeanPercent: rs.reduce((a, r) => a + r.cpuPercent, 0) / rs.length,
  };
}

const fmt = (n, d = 0) => n.toFixed(d).padStart(8);
console.log(`\nStart-up, medians of ${runs} interleaved launches each (one Xvfb, private bus, fresh profile per launch)`);
console.log(`settle ${settleMs} ms before memory, idle CPU over ${idleMs} ms\n`);
console.log(`${'variant'.padEnd(34)}${'first frame ms'.padStart(16)}${'seen ms'.padStart(10)}${'PSS MB'.padStart(10)}${'idle CPU %'.padStart(12)}`);
for (const v of variants) {
  const s = summary[v.key];
  console.log(`${s.label.padEnd(34)}${fmt(s.firstFrameMs).padStart(16)}${fmt(s.seenMs).padStart(10)}${fmt(s.pssMb, 1).padStart(10)}${fmt(s.cpuPercent, 2).padStart(12)}`);
}
console.log('\nPSS by process (median MB):');
for (const v of variants) {
  const parts = Object.entries(summary[v.key].pssByProcessMb).map(([k, mb]) => `${k} ${mb.toFixed(1)}`);
  console.log(`  ${summary[v.key].label}: ${parts.join(', ')}`);
}
console.log(`\nIdle CPU by process (mean %, resolution ${((100 / CLK_TCK / (idleMs / 1000))).toFixed(2)} % per launch):`);
for (const v of variants) {
  const parts = Object.entries(summary[v.key].cpuByProcessPercent).map(([k, pc]) => `${k} ${pc.toFixed(2)}`);
  console.log(`  ${summary[v.key].label}: total ${summary[v.key].cpuMeanPercent.toFixed(2)}; ${parts.join(', ')}`);
}
const p = summary.program;
console.log('\nRatios program / reference:');
for (const key of ['ref-default', 'ref-never']) {
  const r = summary[key];
  const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : `n/a (reference 0, program ${a.toFixed(2)})`);
  console.log(
    `  vs ${r.label}: first frame ${ratio(p.firstFrameMs, r.firstFrameMs)}, PSS ${ratio(p.pssMb, r.pssMb)}, ` +
      `idle CPU (means) ${ratio(p.cpuMeanPercent, r.cpuMeanPercent)}`,
  );
}

const outDir = join(repo, 'bench/results');
await mkdir(outDir, { recursive: true });
const outFile = join(outDir, `startup-${new Date().toISOString().replace(/[:.]/g, '-')}.json`);
await writeFile(outFile, JSON.stringify({ runs, settleMs, idleMs, summary, results }, null, 2));
console.log(`\nraw figures: ${outFile}`);
