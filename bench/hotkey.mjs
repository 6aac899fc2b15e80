// The dictation key's costs in the real program (the e2e build), each beside
// a floor measured in the same run on the same private desktop:
//   key down -> capture running: from the moment the X server has taken the
//     key (XTest, then XSync) to the page's "hotkey-press", which the core
//     emits once the recorder has started; floor: opening and starting the
//     same capture device (ALSA's default PCM, the program's configuration,
//     the same sound server) in a process of its own, between dictations;
//     beside it the same key reaching a focused GTK window of our own (plain
//     X delivery);
//   key up -> request on the wire: to the moment the local service has the
//     transcription request's head; and key up -> first character: to the
//     first change of the focused window's text (the service answers at
//     once). The program trusts the system's certificate bundle plus the
//     service's test CA, as a production build trusts the system's. Floor:
//     a request of the same size on a connection this process already has
//     open to the same service; beside it a fresh HTTPS connection and
//     request. Dictations are --gap-ms apart, so that nothing stays warm
//     from the one before;
//   result -> usage in the page: from the page's "transcription-result" to
//     the account card showing the usage the service gives after it (the
//     page reads the account after each result); floor: the same account
//     read on a connection already open, request to answer;
//   typing 200 characters: from the first to the last character arriving in
//     the focused window, for text on the layout and for text with characters
//     the layout lacks; floor: xdotool type at its default pace, same text;
//   idle CPU and wake-ups of the program's window process with the hook
//     running, against the same program with the hook off (started as in a
//     Wayland session, where it installs none).
// Run through bench/hotkey.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import https from 'node:https';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startDesktop } from '../tests/e2e/lib/desktop.mjs';
import { PAGE_READY } from '../tests/e2e/lib/harness.mjs';
import { startKeyring } from '../tests/e2e/lib/keyring.mjs';
import { startProgram } from '../tests/e2e/lib/program.mjs';
import { startPulse } from '../tests/e2e/lib/pulse.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { openTextWindow } from '../tests/e2e/lib/textwin.mjs';
import { startDriver } from '../tests/e2e/lib/webdriver.mjs';
import { cHelper, setInputFocus } from '../tests/e2e/lib/x11.mjs';
import {
  RECORD_EVENTS,
  RECORD_USAGE,
  accountRequest,
  dictate,
  floorRequest,
  signIn,
  sleep,
  table,
  until,
  usageTimes,
} from './lib/dictation.mjs';
import { lineHelper, median, threadUsage } from './lib/proc.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '12' },
    'gap-ms': { type: 'string', default: '3000' },
    'typing-runs': { type: 'string', default: '5' },
    'idle-ms': { type: 'string', default: '30000' },
    'settle-ms': { type: 'string', default: '5000' },
  },
});
const RUNS = Number(opts.runs);
const TYPING_RUNS = Number(opts['typing-runs']);
const IDLE_MS = Number(opts['idle-ms']);
const SETTLE_MS = Number(opts['settle-ms']);
const GAP_MS = Number(opts['gap-ms']);


// The key sender (tests/e2e/lib/xkeys.c): answers each command with the
// time the server had the key.
async function keySender(desktop) {
  const child = spawn(await cHelper('xkeys', ['x11', 'xtst']), [], { env: desktop.env, stdio: ['pipe', 'pipe', 'inherit'] });
  desktop.track(child);
  const helper = lineHelper(child, 'xkeys');
  return (what, key) => helper.askNumber(`${what} ${key}`);
}

// The device floor (bench/capture_open.cpp, built in build/): opens and
// starts the default capture device as the program does, in the program's
// sound environment, and answers how long that took.
function deviceOpener(desktop, env) {
  const bin = fileURLToPath(new URL('../build/capture_open', import.meta.url));
  const child = spawn(bin, [], { env: { ...desktop.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  desktop.track(child);
  const helper = lineHelper(child, 'capture_open');
  return () => helper.askNumber('open');
}

function usage(pid) {
  const threads = threadUsage(pid);
  if (!threads) throw new Error(`process ${pid} ended while idle`);
  return threads;
}

// What the threads alive at the end did over the window (a thread born
// inside it counts whole; one that ended inside it is not seen).
async function idle(pid) {
  await sleep(SETTLE_MS);
  const a = usage(pid);
  await sleep(IDLE_MS);
  const b = usage(pid);
  let cpuNs = 0;
  let wakeups = 0;
  for (const [tid, end] of b) {
    const start = a.get(tid) ?? { cpuNs: 0, wakeups: 0 };
    cpuNs += end.cpuNs - start.cpuNs;
    wakeups += end.wakeups - start.wakeups;
  }
  const s = IDLE_MS / 1000;
  return { cpuMsPerMin: cpuNs / 1e6 / (s / 60), wakeupsPerS: wakeups / s };
}

const desktop = await startDesktop();
let service;
let pulse;
const started = [];
try {
  await startKeyring(desktop);
  service = await startService();
  pulse = await startPulse();
  const press = await keySender(desktop);
  const openDevice = deviceOpener(desktop, pulse.env);
  // What a production build trusts, with the test service's CA added.
  const bundle = join(desktop.root, 'bundle.pem');
  writeFileSync(bundle, Buffer.concat([readFileSync('/etc/ssl/certs/ca-certificates.crt'), readFileSync(service.caFile)]));
  const openConnection = new https.Agent({ keepAlive: true, maxSockets: 1 });

  async function launch(extraEnv = {}) {
    const program = await startProgram(desktop, { env: { SSL_CERT_FILE: bundle, ...pulse.env, ...extraEnv }, name: `bench-${started.length}` });
    const driver = await startDriver(desktop, program);
    const session = await driver.newSession(program);
    started.push({ program, driver, session });
    await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
    // Signed in, so that both programs idle in the same view.
    await signIn(program, session);
    return { program, session };
  }

  // --- the hook on
  const { program, session } = await launch();
  await session.execute(RECORD_EVENTS);
  await session.execute(RECORD_USAGE);
  const win = await openTextWindow(desktop);
  await setInputFocus(desktop, win.id);
  await service.control('POST', 'text', { text: 'ok' });

  async function clearWindow() {
    await press('down', 'Control_L');
    await press('down', 'a');
    await press('up', 'a');
    await press('up', 'Control_L');
    await press('down', 'BackSpace');
    await press('up', 'BackSpace');
    await until(() => win.text === '', 'an empty window');
  }

  const toCapture = [];
  const toDelivery = [];
  const deviceStart = [];
  const toWire = [];
  const toFirstChar = [];
  const floorOpen = [];
  const floorFresh = [];
  const toUsage = [];
  const floorAccount = [];
  const { account } = await service.control('GET', 'state');
  for (let i = 0; i < RUNS; i += 1) {
    // A usage of its own for each dictation, so that the page's refresh shows.
    const used = 100 + i;
    await service.control('POST', 'account', { ...account, usage: { ...account.usage, minutesUsed: used } });
    await sleep(GAP_MS);
    const keysBefore = win.keyTimes.length;
    let keyAt;
    let changesBefore;
    const { down, capture, up, request, result } = await dictate({
      session,
      service,
      press,
      key: 'Alt_R',
      whileHeld: async () => (keyAt = await until(() => win.keyTimes[keysBefore]?.at, 'the key in the window')),
      beforeUp: () => (changesBefore = win.changes.length),
    });
    toCapture.push(capture - down);
    toDelivery.push(keyAt - down);
    toWire.push(request.receivedAt - up);
    const firstChar = await until(() => win.changes[changesBefore]?.at, 'the first character');
    toFirstChar.push(firstChar - up);
    const usageAt = await until(
      async () => (await usageTimes(session)).find((u) => u.at >= result && u.text.includes(String(used)))?.at,
      'the usage refreshed',
    );
    toUsage.push(usageAt - result);
    await until(() => win.text === 'ok', 'the whole text');
    await clearWindow();
    // The same request on a connection already open, opened just before.
    await floorRequest(service, 16, openConnection);
    floorOpen.push(await floorRequest(service, request.bodyLength, openConnection));
    floorFresh.push(await floorRequest(service, request.bodyLength));
    // The account read on a connection already open, with its token at hand:
    // request to answer.
    floorAccount.push(await accountRequest(service, 'bench-token', openConnection));
    // The same device opened and started on its own, a gap after the
    // dictation let it go, as the next dictation would find it.
    await sleep(GAP_MS / 2);
    deviceStart.push(await openDevice());
  }
  openConnection.destroy();
  await service.control('POST', 'text', { text: '' });

  // --- typing
  const ascii = 'The quick brown fox jumps over the lazy dog. '.repeat(5).slice(0, 200);
  const mixed = 'Grüße aus 東京, señor — ok ✓ '.repeat(8).slice(0, 200);
  const typing = {};
  // From the first to the last character to arrive; a typist that loses
  // characters is timed to its last change, and the loss is counted.
  async function typeAndTime(text, act) {
    win.changes = [];
    await act();
    const end = Date.now() + 60000;
    let last = 0;
    while (!win.text.endsWith(text) && Date.now() < end) {
      const n = win.changes.length;
      await sleep(2000);
      if (win.changes.length === n && n > 0 && last === n) break; // stable: no more is coming
      last = win.changes.length;
    }
    const typed = [...win.text].length;
    const ms = win.changes.at(-1).at - win.changes[0].at;
    await clearWindow();
    return { ms, lost: [...text].length - typed, exact: win.changes.some((c) => c.text === text) };
  }
  for (const [label, text] of [['on the layout', ascii], ['with missing characters', mixed]]) {
    typing[label] = { ours: [], xdotool: [] };
    for (let i = 0; i < TYPING_RUNS; i += 1) {
      await service.control('POST', 'text', { text });
      typing[label].ours.push(
        await typeAndTime(text, async () => {
          await press('down', 'Alt_R');
          await sleep(200);
          await press('up', 'Alt_R');
        }),
      );
      typing[label].xdotool.push(await typeAndTime(text, () => desktop.run('xdotool', ['type', text], { timeoutMs: 60000 })));
    }
  }
  await service.control('POST', 'text', { text: '' });

  // --- idle, hook on, then the same program with the hook off
  win.child.kill();
  const idleOn = await idle(program.pid);
  await started.at(-1).session.close();
  await started.at(-1).driver.stop();
  await program.stop();
  const off = await launch({ WAYLAND_DISPLAY: 'wayland-bench' });
  const idleOff = await idle(off.program.pid);
  if (!/\[hotkey\] no backend can see the key/.test(await off.program.stderr())) throw new Error('the hook was not off');

  const row = table(`hotkey benchmark: medians of ${RUNS} dictations, ${TYPING_RUNS} typing runs`, 44);
  row('key down -> capture running (vs device start)', toCapture, deviceStart);
  row('key down -> capture running (vs X delivery)', toCapture, toDelivery);
  row('key up -> request on the wire (vs open conn.)', toWire, floorOpen);
  row('key up -> first character (vs open conn.)', toFirstChar, floorOpen);
  row('key up -> request on the wire (vs fresh TLS)', toWire, floorFresh);
  row('result -> usage in the page (vs open conn.)', toUsage, floorAccount);
  console.log(
    `${''.padEnd(44)} on the wire minus the open-connection floor: ${(median(toWire) - median(floorOpen)).toFixed(1)} ms`,
  );
  for (const [label, t] of Object.entries(typing)) {
    row(`type 200 chars ${label} (vs xdotool)`, t.ours.map((r) => r.ms), t.xdotool.map((r) => r.ms));
    const lost = (runs) => runs.map((r) => r.lost).join(',');
    console.log(`${''.padEnd(44)} characters lost per run: program ${lost(t.ours)}; xdotool ${lost(t.xdotool)}`);
  }
  console.log(
    `idle window process over ${IDLE_MS / 1000} s: hook on ${idleOn.cpuMsPerMin.toFixed(2)} ms CPU/min, ${idleOn.wakeupsPerS.toFixed(2)} wake-ups/s; ` +
      `hook off ${idleOff.cpuMsPerMin.toFixed(2)} ms CPU/min, ${idleOff.wakeupsPerS.toFixed(2)} wake-ups/s`,
  );
} finally {
  for (const { session, driver } of started) {
    await session.close().catch(() => {});
    await driver.stop().catch(() => {});
  }
  await pulse?.stop();
  await service?.stop();
  await desktop.stop();
}
