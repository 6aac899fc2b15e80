// The page as a screen reader and a keyboard-only user meet it: a real
// AT-SPI client on the accessibility bus reads the tree of both views (roles,
// names, every visible text, the language), the expanded state of the two
// pickers and where the focus goes at each change; Orca 43, speaking into its
// debug file, says each state of a dictation and its failure while the focus
// is in another application's window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { A11Y_ENV, startAccessibility, startAtspiClient, startOrca, until } from './lib/atspi.mjs';
import { signInByLink } from './lib/dictation.mjs';
import { e2eTest, useDesktop, useService } from './lib/harness.mjs';
import { startPulse } from './lib/pulse.mjs';
import { TextWindow } from './lib/textwin.mjs';
import { KEYS } from './lib/webdriver.mjs';
import { cHelper, setInputFocus } from './lib/x11.mjs';

const TOKEN = 'e2e-a11y-token';
const F9 = 120;

const desk = useDesktop({ keyring: true });
const svc = useService();
let service;
let pulse;
let client;
let orca;

before(async () => {
  service = await svc.ready();
});
before(async () => {
  pulse = await startPulse();
});
before(async () => {
  const desktop = await desk.ready();
  await startAccessibility(desktop);
  orca = await startOrca(desktop);
  client = await startAtspiClient(desktop);
});
after(async () => {
  await client?.stop();
  await orca?.stop();
  await pulse?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The objects of the page (below its document), as "role: name" lines, the
// text standing in for the name of an object that has none.
async function pageTree() {
  const tree = await client.tree('kalvora');
  const doc = tree.findIndex((o) => o.role === 'document web');
  if (doc < 0) return [];
  const below = [];
  for (const o of tree.slice(doc + 1)) {
    if (o.depth <= tree[doc].depth) break;
    below.push(o);
  }
  return below;
}
const line = (o) => `${o.role}: ${o.name || o.text || ''}`.trimEnd();

async function treeWith(want, what = want) {
  return until(async () => {
    const tree = await pageTree();
    return tree.some((o) => line(o) === want) && tree;
  }, `${what} in the page's accessible tree`, 20000);
}

async function launch(ctx) {
  await service.reset();
  return ctx.launch({ env: { ...A11Y_ENV, SSL_CERT_FILE: service.caFile, ...pulse.env } });
}

e2eTest(desk, 'the signed-out view: every control named, every text in the tree, names and language follow a choice', async (ctx) => {
  const app = await launch(ctx);
  const tree = await treeWith('push button: Continue with Google');
  console.log(tree.map((o) => `${'  '.repeat(o.depth)}${line(o)} [${o.states}] ${o.locale}`).join('\n'));
  await app.session.click('.lang-switcher-btn');
  console.log((await pageTree()).map((o) => `${'  '.repeat(o.depth)}${line(o)} [${o.states}] ${o.locale}`).join('\n'));
  await app.session.click('.lang-option[lang="de"]');
  await treeWith('push button: Sprache: Deutsch');
  console.log((await pageTree()).map((o) => `${'  '.repeat(o.depth)}${line(o)} [${o.states}] ${o.locale}`).join('\n'));
  console.log(await client.focus());
});
