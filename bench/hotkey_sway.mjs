// The dictation key's costs on sway (the e2e build, native on Wayland), each
// beside a floor measured in the same run on the same compositor:
//   key down -> capture running: from the moment sway has taken the key
//     (a virtual keyboard of the benchmark's own, after a round trip) through
//     "bindsym F9 exec kalvora --dictate start" to the page's "hotkey-press";
//     floors: an unbound key reaching a focused GTK window of our own (plain
//     Wayland delivery), and a bound command that only writes the time
//     (what sway's exec costs before any program of ours runs);
//   key up -> request on the wire: through "bindsym --release F9 exec kalvora
//     --dictate stop" to the local service having the request's head; floor:
//     a fresh HTTPS connection and request from this process to the service;
//   typing 200 characters: from the first to the last character arriving in
//     the focused window, typed by the program's virtual keyboard; floor:
//     wtype, which uploads a keymap of the text's characters as ours does.
// Run through bench/hotkey --sway.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { rename } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { parseArgs } from 'node:util';
import { PAGE_READY } from '../tests/e2e/lib/harness.mjs';
import { startKeyring } from '../tests/e2e/lib/keyring.mjs';
import { startProgram } from '../tests/e2e/lib/program.mjs';
import { startPulse } from '../tests/e2e/lib/pulse.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { startSwayDesktop } from '../tests/e2e/lib/sway.mjs';
import { openTextWindow } from '../tests/e2e/lib/textwin.mjs';
import { startDriver } from '../tests/e2e/lib/webdriver.mjs';
import { RECORD_EVENTS, dictate, floorRequest, signIn, sleep, table, until } from './lib/dictation.mjs';
import { lineHelper } from './lib/proc.mjs';

const execFileP = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));

const { values: opts } = parseArgs({
  options: {
    sway: { type: 'boolean' },
    runs: { type: 'string', default: '10' },
    'typing-runs': { type: 'string', default: '5' },
  },
  strict: false,
});
const RUNS = Number(opts.runs);
const TYPING_RUNS = Number(opts['typing-runs']);


// bench/wlkeys.c, with the protocol code made by wayland-scanner from the
// shell's XML.
async function wlkeysBinary() {
  const bin = join(tmpdir(), `kalvora-bench-wlkeys-${process.pid}`);
  if (existsSync(bin)) return bin;
  const xml = join(here, '../shell/protocols/virtual-keyboard-unstable-v1.xml');
  const header = join(tmpdir(), `virtual-keyboard-unstable-v1-client-protocol.h`);
  const code = `${bin}.protocol.c`;
  await execFileP('wayland-scanner', ['client-header', xml, header]);
  await execFileP('wayland-scanner', ['private-code', xml, code]);
  const { stdout: flags } = await execFileP('pkg-config', ['--cflags', '--libs', 'wayland-client']);
  await execFileP('cc', ['-O1', `-I${tmpdir()}`, '-o', `${bin}.part`, join(here, 'wlkeys.c'), code, ...flags.trim().split(/\s+/)]);
  await rename(`${bin}.part`, bin);
  return bin;
}

async function keySender(desktop) {
  const child = spawn(await wlkeysBinary(), [], { env: desktop.env, stdio: ['pipe', 'pipe', 'inherit'] });
  desktop.track(child);
  const helper = lineHelper(child, 'wlkeys');
  if ((await helper.next()) !== 'ready') throw new Error('wlkeys did not start');
  return (what, key) => helper.askNumber(`${what} ${key}`);
}

const desktop = await startSwayDesktop({
  bindings: [
    'bindsym F9 exec DICTATE --dictate start',
    'bindsym --release F9 exec DICTATE --dictate stop',
    'bindsym F7 exec date +%s%N >> SPARE/f7.log',
  ],
});
let service;
let pulse;
let app;
try {
  await startKeyring(desktop);
  service = await startService();
  pulse = await startPulse();
  const program = await startProgram(desktop, { env: { SSL_CERT_FILE: service.caFile, ...pulse.env }, name: 'bench-sway' });
  const driver = await startDriver(desktop, program);
  const session = await driver.newSession(program);
  app = { program, driver, session };
  await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
  await signIn(program, session);
  await session.execute(RECORD_EVENTS);
  const press = await keySender(desktop);
  const win = await openTextWindow(desktop);
  if (win.id !== 'wayland') throw new Error('the text window is not on Wayland');
  await until(async () => (await desktop.windows()).find((w) => w.focused)?.pid === win.child.pid, 'the text window focused');
  await service.control('POST', 'text', { text: '' });

  const toCapture = [];
  const toDelivery = [];
  const toBoundCommand = [];
  const f7Log = join(desktop.spare, 'f7.log');
  const f7Times = () => (existsSync(f7Log) ? readFileSync(f7Log, 'utf8').split('\n').filter(Boolean).map((ns) => Number(ns) / 1e6) : []);
  const toWire = [];
  const floorWire = [];
  for (let i = 0; i < RUNS; i += 1) {
    const keysBefore = win.keyTimes.length;
    const f8 = await press('down', 'F8');
    await press('up', 'F8');
    toDelivery.push((await until(() => win.keyTimes[keysBefore]?.at, 'F8 in the window')) - f8);
    const ranBefore = f7Times().length;
    const f7 = await press('down', 'F7');
    await press('up', 'F7');
    toBoundCommand.push((await until(() => f7Times()[ranBefore], 'the F7 command')) - f7);

    const { down, capture, up, request } = await dictate({ session, service, press, key: 'F9' });
    toCapture.push(capture - down);
    toWire.push(request.receivedAt - up);
    floorWire.push(await floorRequest(service, request.bodyLength));
    await sleep(200);
  }

  // --- typing: the same mixed text through our virtual keyboard and wtype
  const mixed = Array.from('Grüße aus 東京, señor — ok ✓ ').join('').repeat(8);
  const text = Array.from(mixed).slice(0, 200).join('');
  // Each run's text follows the last one's in the window.
  let expected = win.text;
  async function typeAndTime(act) {
    win.changes = [];
    expected += text;
    await act();
    await until(() => win.text === expected, 'the whole text', 60000);
    return win.changes.at(-1).at - win.changes[0].at;
  }
  const ours = [];
  const wtype = [];
  for (let i = 0; i < TYPING_RUNS; i += 1) {
    await service.control('POST', 'text', { text });
    ours.push(
      await typeAndTime(async () => {
        await press('down', 'F9');
        await sleep(200);
        await press('up', 'F9');
      }),
    );
    wtype.push(await typeAndTime(() => desktop.run('wtype', [text], { timeoutMs: 60000 })));
  }

  const row = table(`hotkey benchmark on sway: medians of ${RUNS} dictations, ${TYPING_RUNS} typing runs`, 48);
  row('key down -> capture running (vs Wayland delivery)', toCapture, toDelivery);
  row('key down -> capture running (vs a bound command)', toCapture, toBoundCommand);
  row('key up -> request on the wire (vs fresh TLS)', toWire, floorWire);
  row('type 200 mixed chars (vs wtype)', ours, wtype);
} finally {
  if (app) {
    await app.session.close().catch(() => {});
    await app.driver.stop().catch(() => {});
    await app.program.stop();
  }
  await pulse?.stop();
  await service?.stop();
  await desktop.stop();
}
