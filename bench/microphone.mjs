// Key down -> capture running in the real program (the e2e build) with a
// microphone chosen in the window and the sounds on, beside the floor of
// opening and starting that same source through the same audio layer in a
// process of its own (build/capture_open), measured in the same run; and the
// same with the desktop's default microphone and the sounds off, beside the
// default device's floor. "Capture running" is the page's "hotkey-press",
// which the core emits once the recorder has started. Dictations of the two
// kinds alternate, --gap-ms apart.
// Run through bench/microphone.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startDesktop } from '../tests/e2e/lib/desktop.mjs';
import { PAGE_READY } from '../tests/e2e/lib/harness.mjs';
import { startKeyring } from '../tests/e2e/lib/keyring.mjs';
import { startProgram } from '../tests/e2e/lib/program.mjs';
import { startPulse } from '../tests/e2e/lib/pulse.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { startDriver } from '../tests/e2e/lib/webdriver.mjs';
import { cHelper } from '../tests/e2e/lib/x11.mjs';
import { RECORD_EVENTS, dictate, signIn, sleep, table } from './lib/dictation.mjs';
import { lineHelper } from './lib/proc.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' },
    'gap-ms': { type: 'string', default: '2000' },
  },
});
const RUNS = Number(opts.runs);
const GAP_MS = Number(opts['gap-ms']);
// A second microphone beside the private one; paced like a real one.
const CHOSEN = 'desk_mic';

const desktop = await startDesktop();
let service;
let pulse;
let started = null;
try {
  await startKeyring(desktop);
  service = await startService();
  pulse = await startPulse({
    modules: [
      `load-module module-null-source source_name=${CHOSEN} rate=48000 channels=2 max_latency_msec=20`,
      'load-module module-null-sink sink_name=speakers',
      'set-default-sink speakers',
    ],
  });
  const keys = spawn(await cHelper('xkeys', ['x11', 'xtst']), [], { env: desktop.env, stdio: ['pipe', 'pipe', 'inherit'] });
  desktop.track(keys);
  const keyHelper = lineHelper(keys, 'xkeys');
  const press = (what, key) => keyHelper.askNumber(`${what} ${key}`);
  const opener = spawn(fileURLToPath(new URL('../build/capture_open', import.meta.url)), [], {
    env: { ...desktop.env, ...pulse.env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  desktop.track(opener);
  const openHelper = lineHelper(opener, 'capture_open');
  const openDevice = (source) => openHelper.askNumber(source ? `open ${source}` : 'open');

  const bundle = join(desktop.root, 'bundle.pem');
  writeFileSync(bundle, Buffer.concat([readFileSync('/etc/ssl/certs/ca-certificates.crt'), readFileSync(service.caFile)]));
  const program = await startProgram(desktop, { env: { SSL_CERT_FILE: bundle, ...pulse.env }, name: 'bench-microphone' });
  const driver = await startDriver(desktop, program);
  const session = await driver.newSession(program);
  started = { program, driver, session };
  await session.waitFor(PAGE_READY, { timeoutMs: 15000 });
  await signIn(program, session);
  await session.execute(RECORD_EVENTS);
  await service.control('POST', 'text', { text: '' });
  // The list must hold the source before it is chosen, as in the window.
  await session.waitFor(`return window.__SHELL__.invoke('get_microphones').then((l) => l.some((m) => m.id === arguments[0]));`, {
    args: [CHOSEN],
  });

  const kinds = {
    chosen: { microphone: CHOSEN, sounds: true, ours: [], floor: [] },
    plain: { microphone: '', sounds: false, ours: [], floor: [] },
  };
  for (let i = 0; i < RUNS; i += 1) {
    for (const kind of Object.values(kinds)) {
      await session.call('set_microphone', { id: kind.microphone });
      await session.call('set_sounds', { on: kind.sounds });
      await sleep(GAP_MS);
      const { down, capture } = await dictate({ session, service, press, key: 'Alt_R' });
      kind.ours.push(capture - down);
      // The same device opened on its own, a gap after the dictation let it go.
      await sleep(GAP_MS / 2);
      kind.floor.push(await openDevice(kind.microphone));
    }
  }
  const log = await program.stderr();
  if (/\[recorder\] the chosen microphone/.test(log)) throw new Error('the chosen microphone was not there');
  if (/\[sound\]/.test(log)) throw new Error(`no sounds: ${log.match(/\[sound\].*/)[0]}`);

  const row = table(`microphone benchmark: medians of ${RUNS} dictations of each kind`, 70);
  row('key down -> capture running, chosen mic, sounds on (vs source start)', kinds.chosen.ours, kinds.chosen.floor);
  row('key down -> capture running, default mic, sounds off (vs device start)', kinds.plain.ours, kinds.plain.floor);
} finally {
  await started?.session.close().catch(() => {});
  await started?.driver.stop().catch(() => {});
  await started?.program.stop().catch(() => {});
  await pulse?.stop();
  await service?.stop();
  await desktop.stop();
}
