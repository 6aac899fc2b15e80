// What the package tests share: where scripts/test --packages put the
// packages it built from this tree, and small readers of the results.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { lstat, readFile, readdir, readlink } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const execFileP = promisify(execFile);
export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// The build folder of scripts/test --packages (scripts/package --build-dir).
export const BUILD = process.env.KALVORA_PACKAGE_BUILD ?? join(ROOT, 'build-package-test');
export const DIST = join(BUILD, 'dist');

export function built(name) {
  const path = join(DIST, name);
  if (!existsSync(path)) throw new Error(`${path} is missing: the package tests run through scripts/test --packages`);
  return path;
}

export const VERSION = (await readFile(join(BUILD, 'appimage', 'version.txt'), 'utf8').catch(() => '0.0.0')).trim();

// Every entry under `dir` as [path, type, mode, size or link target, sha256]:
// two trees are the same when their lists are.
export async function treeOf(dir) {
  const rows = [];
  async function walk(rel) {
    for (const name of (await readdir(join(dir, rel))).sort()) {
      const path = rel ? `${rel}/${name}` : name;
      const full = join(dir, path);
      const st = await lstat(full);
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isSymbolicLink()) rows.push([path, 'link', mode, await readlink(full)]);
      else if (st.isDirectory()) {
        rows.push([path, 'dir', mode]);
        await walk(path);
      } else {
        const sum = createHash('sha256').update(await readFile(full)).digest('hex');
        rows.push([path, 'file', mode, st.size, sum]);
      }
    }
  }
  await walk('');
  return rows;
}

// The process's environment, as /proc shows it.
export async function environOf(pid) {
  const text = await readFile(`/proc/${pid}/environ`, 'utf8');
  return Object.fromEntries(text.split('\0').filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
}

// Descendants of `pid` whose command name is `comm`.
export async function descendantsNamed(pid, comm) {
  const { stdout } = await execFileP('ps', ['-e', '-o', 'pid=,ppid=,comm=']);
  const rows = stdout.trim().split('\n').map((l) => l.trim().split(/\s+/)).map(([p, pp, c]) => ({ pid: +p, ppid: +pp, comm: c }));
  const inside = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const r of rows) if (inside.has(r.ppid) && !inside.has(r.pid)) inside.add(r.pid), (grew = true);
  }
  return rows.filter((r) => inside.has(r.pid) && r.pid !== pid && r.comm === comm);
}

export const mounts = async () => (await readFile('/proc/self/mountinfo', 'utf8')).split('\n').filter(Boolean);
