// What the kernel tells about a running process, for the benchmarks.
import { readFileSync, readdirSync } from 'node:fs';

const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null; // the process or thread has gone
  }
};

// Per thread of `pid`: voluntary context switches (each one is a wake-up:
// the thread slept and was woken) and nanoseconds on a CPU (schedstat, far
// finer than clock ticks). Null once the process has gone; a thread that
// ends while it is read is left out.
export function threadUsage(pid) {
  let tids;
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return null;
  }
  const out = new Map();
  for (const tid of tids) {
    const status = read(`/proc/${pid}/task/${tid}/status`);
    const sched = read(`/proc/${pid}/task/${tid}/schedstat`);
    if (status === null || sched === null) continue;
    const m = status.match(/^voluntary_ctxt_switches:\s+(\d+)/m);
    out.set(tid, { wakeups: m ? Number(m[1]) : 0, cpuNs: Number(sched.split(' ')[0]) });
  }
  return out;
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  if (n === 0) return NaN;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

// A helper that answers each line given on its standard input with one line:
// `ask(line)` resolves with the answer. A helper that ends while an answer
// is awaited fails the question instead of leaving it hanging.
export function lineHelper(child, name) {
  const answers = [];
  let waiting = null;
  let buffered = '';
  let ended = false;
  child.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      answers.push(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      waiting?.();
    }
  });
  child.on('exit', () => {
    ended = true;
    waiting?.();
  });
  const next = async () => {
    while (!answers.length) {
      if (ended) throw new Error(`${name} ended`);
      await new Promise((r) => (waiting = r));
    }
    return answers.shift();
  };
  return {
    next,
    async ask(line) {
      child.stdin.write(`${line}\n`);
      return next();
    },
    // An answer that is a number (a time); any other is the helper's error.
    async askNumber(line) {
      const answer = await this.ask(line);
      const n = Number(answer);
      if (answer === '' || !Number.isFinite(n)) throw new Error(`${name}: ${answer}`);
      return n;
    },
  };
}
