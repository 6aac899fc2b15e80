// Test-file plumbing: one private desktop per file, a fresh user profile per
// test, and on failure the program's stderr and a screenshot kept under
// tests/e2e/artifacts/<test-name>/ (nothing is kept when the test passes).
import { after, before, test } from 'node:test';
import { copyFile, mkdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop } from './desktop.mjs';
import { startKeyring } from './keyring.mjs';
import { startService } from './service.mjs';
import { startProgram } from './program.mjs';
import { startDriver } from './webdriver.mjs';

// KALVORA_E2E_ARTIFACTS moves them elsewhere (the harness's own test uses it).
const artifactsRoot = resolve(
  process.env.KALVORA_E2E_ARTIFACTS ?? resolve(dirname(fileURLToPath(import.meta.url)), '../artifacts'),
);

// A file kept whether the test passes or not (screenshots of the views, say):
// its path under the artifacts folder, which is made if needed.
export async function keptArtifact(...parts) {
  const path = join(artifactsRoot, ...parts);
  await mkdir(dirname(path), { recursive: true });
  return path;
}

export const PAGE_READY = `return document.documentElement.dataset.firstDisplay === 'done';`;

function slug(name) {
  return name.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 80) || 'test';
}

// Call once at the top of a test file. Returns a holder whose ready() starts
// the desktop on first use and resolves with it; every hook and test that
// needs the desktop awaits ready() itself, since a runner may start a file's
// hooks together. `keyring`: a real gnome-keyring is on the bus before
// anything else touches it. `Kind`: as for startDesktop.
export function useDesktop(options = {}, Kind = undefined) {
  const { keyring = false, ...desktopOptions } = options;
  return useResource(async (holder) => {
    const desktop = await startDesktop(desktopOptions, Kind);
    holder.desktop = desktop; // so that teardown stops it if the keyring fails
    if (keyring) await startKeyring(desktop);
    return desktop;
  }, 'desktop');
}

// The local Kalvora service for a test file: ready() resolves with it.
export function useService(options = {}) {
  return useResource(() => startService(options), 'service');
}

// A resource started on first use and stopped after the file's tests:
// `start(holder)` resolves with it, kept as holder[field].
export function useResource(start, field) {
  let started = null;
  const holder = {
    [field]: null,
    ready() {
      started ??= start(holder).then((value) => {
        holder[field] = value;
        return value;
      });
      return started;
    },
  };
  before(() => holder.ready());
  after(async () => {
    if (!started) return;
    await started.catch(() => {});
    await holder[field]?.stop();
  });
  return holder;
}

class TestContext {
  constructor(holder, name) {
    this.holder = holder;
    this.name = name;
    this.slug = slug(name);
    this.apps = [];
    this.drivers = [];
    this.profile = null;
  }

  get desktop() {
    return this.holder.desktop;
  }

  async init() {
    await this.holder.ready();
    this.profile = await this.desktop.makeProfile(`t-${this.slug}-${Date.now()}`);
  }

  // Starts the program with automation, attaches a WebDriver session and
  // waits for the page's readiness marker. Returns {program, session}.
  async launch({ ready = PAGE_READY, ...options } = {}) {
    const program = await startProgram(this.desktop, {
      profile: this.profile,
      name: `${this.slug}-${this.apps.length + 1}`,
      ...options,
    });
    const app = { program, session: null, driver: null };
    this.apps.push(app);
    const driver = await startDriver(this.desktop, program);
    this.drivers.push(driver);
    app.driver = driver;
    app.session = await driver.newSession(program);
    if (ready) await app.session.waitFor(ready, { timeoutMs: 15000 });
    return app;
  }

  // Starts the program with no driver (for runs that are expected to end).
  async start(options = {}) {
    const program = await startProgram(this.desktop, {
      profile: this.profile,
      name: `${this.slug}-${this.apps.length + 1}`,
      ...options,
    });
    this.apps.push({ program, session: null });
    return program;
  }

  async saveArtifacts(error) {
    const dir = join(artifactsRoot, this.slug);
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    await writeFile(join(dir, 'error.txt'), `${error?.stack ?? error}\n`);
    for (const [i, { program, session, driver }] of this.apps.entries()) {
      const n = i + 1;
      await copyFile(program.stderrPath, join(dir, `program-${n}.stderr`)).catch(() => {});
      if (driver) await copyFile(driver.stderrPath, join(dir, `driver-${n}.stderr`)).catch(() => {});
      if (!session) continue;
      let png = null;
      if (program.running) png = await session.screenshotPng().catch(() => null);
      png ??= session.lastScreenshot;
      if (png) await writeFile(join(dir, `screenshot-${n}.png`), png);
    }
    return dir;
  }

  async cleanup() {
    for (const { session } of this.apps) await session?.close();
    for (const driver of this.drivers) await driver.stop();
    for (const { program } of this.apps) await program.stop();
  }
}

// Like node:test's test(), with a context that owns what the test started.
// `todo`: a known open fault, with why; the test runs and its failure is
// reported without failing the run.
export function e2eTest(holder, name, fn, { timeout = 90000, todo = undefined } = {}) {
  return test(name, { timeout, todo }, async (t) => {
    const ctx = new TestContext(holder, name);
    try {
      await ctx.init();
      await fn(ctx, t);
    } catch (err) {
      const dir = await ctx.saveArtifacts(err).catch((e) => `(could not save artifacts: ${e.message})`);
      t.diagnostic(`artifacts: ${dir}`);
      console.error(`# ${name}: artifacts kept in ${dir}`);
      throw err;
    } finally {
      await ctx.cleanup();
    }
  });
}
