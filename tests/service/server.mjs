#!/usr/bin/env node
// The local Kalvora service: speaks the service's HTTP API on loopback for the
// tests and the demo run. HTTPS with a CA and a server certificate made at
// start (openssl), Node built-ins only.
//
//   node tests/service/server.mjs [--port N] [--state-dir DIR] [--token T]...
//        [--strict-tokens] [--issue-token T] [--text TEXT] [--quiet]
//        [--exit-on-stdin-close] [--offer-update VERSION=FILE]
//
//   --port N               port on 127.0.0.1; 0 (the default) picks a free one
//   --state-dir DIR        where ca.pem and port are written (default: a new
//                          temporary directory, removed at exit); certificates
//                          found there are reused while valid for another day
//   --token T              a token accepted with --strict-tokens (repeatable)
//   --strict-tokens        accept only --token values and tokens issued by the
//                          sign-in pages (default: any non-blank bearer token)
//   --issue-token T        the sign-in pages hand out T instead of a random token
//   --text TEXT            what every transcription answers
//   --quiet                no log lines on standard error
//   --exit-on-stdin-close  end when standard input closes (for test fixtures)
//   --offer-update VERSION=FILE  the update check offers FILE as VERSION, signed
//                          with the test update key
//
// When listening it writes DIR/ca.pem (the CA to trust, e.g. through
// SSL_CERT_FILE) and DIR/port, and prints one JSON line to standard output:
//   {"url":"https://127.0.0.1:PORT","port":PORT,"plainUrl":"http://127.0.0.1:P2",
//    "caFile":"DIR/ca.pem","stateDir":"DIR"}
// (plainUrl: the same API over plain http, for tests that it is never used.)
// Nothing else is ever written to standard output. SIGTERM or SIGINT end it
// and remove DIR/port.
//
// The service's API:
//   GET  /api/account                      the account answer (bearer token required)
//   POST /api/ai/transcribe                multipart "audio" (audio.wav, audio/wav, a
//                                          44-byte-header mono 16-bit 16 kHz WAV) and an
//                                          optional non-empty "language"; X-Client-App
//                                          "kalvora" and a bearer token required
//   GET  /api/auth/desktop/kalvora/callback  sign-in page whose link (and refresh)
//   GET  /api/auth/desktop/google            is kalvora://auth/callback?token=...;
//                                            with ?error=E the link carries error=E
//   GET  /site/en/dashboard/plans          the plans page
//   GET  /api/update/check                 204, no update (unless scripted or offered)
//   GET  /updates/NAME                     an update file stored through the control
//                                          endpoints (application/octet-stream)
//
// Control endpoints for tests (not logged):
//   POST /__control/script    one answer or an array, queued per path and used in
//                             order: {path, method?, status?, body? (text, or JSON
//                             sent as its text), bodyBase64?, contentType?, headers?,
//                             delayMs? (before the head), bodyDelayMs? (between head
//                             and body), dropConnection?, truncateBody?, endlessBody?}
//   GET  /__control/requests  what each request carried: method, path, query, headers
//                             (as sent, in order), bodyLength, receivedAt (wall-clock
//                             ms when its head arrived), clientPort (the port of the
//                             connection it came on), form {boundary, parts:
//                             [{name, filename, contentType, headers, size, sha256,
//                             base64, text, wav}]}
//   GET  /__control/state     issued tokens, the last deep link, the account, pending scripts
//   POST /__control/account   replace the account answer (any JSON)
//   POST /__control/text      {"text": "..."}: what transcriptions answer
//   POST /__control/update-file  {name, bodyBase64, legacy?, version?}: store an update
//                             file and sign it with the test update key (tests/service/
//                             update-test-key.*; prehashed, or the legacy form), the
//                             trusted comment naming `version` as "version:V" when
//                             given; answers {url, plainUrl, signature} as an update
//                             answer carries them (plainUrl: the same over plain http)
//   POST /__control/offer-update {version, name, bodyBase64, legacy?, platforms?,
//                             signedVersion?}: store and sign the file (naming
//                             signedVersion, by default `version` without a leading
//                             "v"; null for none), and make the update check answer 200
//                             with it (in the multi-platform form under the key
//                             `platforms` names, when given) until reset
//   POST /__control/reset     back to the start state
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HOST = '127.0.0.1';
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
const MAX_LOGGED_CONTENT = 1024 * 1024;
// An endless answer still ends: after this many bytes or this long.
const ENDLESS_MAX_BYTES = 1024 * 1024 * 1024;
const ENDLESS_MAX_MS = 60_000;
const DEFAULT_TEXT = 'Hello from the local Kalvora service.';

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'state-dir': { type: 'string' },
    token: { type: 'string', multiple: true, default: [] },
    'strict-tokens': { type: 'boolean', default: false },
    'issue-token': { type: 'string' },
    text: { type: 'string', default: DEFAULT_TEXT },
    quiet: { type: 'boolean', default: false },
    'exit-on-stdin-close': { type: 'boolean', default: false },
    'offer-update': { type: 'string' },
  },
  strict: true,
});

const port = Number(opts.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`[service] invalid --port: ${opts.port}`);
  process.exit(2);
}
const ownStateDir = !opts['state-dir'];
const stateDir = path.resolve(opts['state-dir'] ?? fs.mkdtempSync(path.join(os.tmpdir(), 'kalvora-service-')));
fs.mkdirSync(stateDir, { recursive: true });

function log(line) {
  if (!opts.quiet) process.stderr.write(`[service] ${line}\n`);
}

// ---------------------------------------------------------------------------
// Certificates: a CA and a server certificate for 127.0.0.1, signed by it.
// Kept in the state directory and reused while the server certificate is
// valid for another day, so a demo's trust setting survives a restart.

function certificatesUsable(dir) {
  const names = ['ca.pem', 'ca.key', 'server.pem', 'server.key'];
  if (!names.every((n) => fs.existsSync(path.join(dir, n)))) return false;
  try {
    const cert = new crypto.X509Certificate(fs.readFileSync(path.join(dir, 'server.pem')));
    const ca = new crypto.X509Certificate(fs.readFileSync(path.join(dir, 'ca.pem')));
    const dayAhead = Date.now() + 24 * 3600 * 1000;
    return cert.checkIssued(ca) && cert.verify(ca.publicKey) && Date.parse(cert.validTo) > dayAhead;
  } catch {
    return false;
  }
}

function makeCertificates(dir) {
  const work = fs.mkdtempSync(path.join(dir, '.certs-'));
  const file = (n) => path.join(work, n);
  fs.writeFileSync(
    file('ca.cnf'),
    [
      '[req]',
      'distinguished_name = dn',
      'prompt = no',
      'x509_extensions = v3_ca',
      '[dn]',
      'CN = Kalvora Local Test CA',
      '[v3_ca]',
      'basicConstraints = critical,CA:TRUE',
      'keyUsage = critical,keyCertSign,cRLSign',
      'subjectKeyIdentifier = hash',
      '',
    ].join('\n'),
  );
  fs.writeFileSync(file('server.cnf'), ['[req]', 'distinguished_name = dn', 'prompt = no', '[dn]', `CN = ${HOST}`, ''].join('\n'));
  fs.writeFileSync(
    file('server.ext'),
    [
      'basicConstraints = critical,CA:FALSE',
      'keyUsage = critical,digitalSignature',
      'extendedKeyUsage = serverAuth',
      `subjectAltName = IP:${HOST},DNS:localhost`,
      'subjectKeyIdentifier = hash',
      'authorityKeyIdentifier = keyid',
      '',
    ].join('\n'),
  );
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', '-new', '-config', file('ca.cnf'), ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '30');
  openssl('req', '-new', '-config', file('server.cnf'), ...ec, '-keyout', file('server.key'), '-out', file('server.csr'));
  openssl(
    'x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-set_serial', `0x${crypto.randomBytes(8).toString('hex')}`, '-days', '30',
    '-extfile', file('server.ext'), '-out', file('server.pem'),
  );
  for (const n of ['ca.key', 'server.key', 'server.pem', 'ca.pem']) {
    fs.renameSync(file(n), path.join(dir, n));
  }
  fs.rmSync(work, { recursive: true, force: true });
}

if (!certificatesUsable(stateDir)) makeCertificates(stateDir);

function writeAtomically(name, text) {
  const tmp = path.join(stateDir, `.${name}.${process.pid}`);
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, path.join(stateDir, name));
}

// ---------------------------------------------------------------------------
// State: scripted answers, the request log, the account, issued tokens.

function defaultAccount() {
  return {
    success: true,
    user: { email: 'demo@kalvora.test', name: 'Demo User' },
    usage: { minutesUsed: 12.5, minuteLimit: 30 },
    subscription: { plan: 'free' },
  };
}

// ---------------------------------------------------------------------------
// Update files, signed as minisign signs them with the repository's test key
// (made by `minisign -G -W`, so unencrypted). It signs nothing but test files.

const UPDATE_KEY_FILE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'update-test-key.secret');
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');
let updateKey = null;

function testUpdateKey() {
  if (updateKey) return updateKey;
  const raw = Buffer.from(fs.readFileSync(UPDATE_KEY_FILE, 'utf8').split('\n')[1], 'base64');
  // "Ed", KDF "\0\0" (none), "B2", salt 32, opslimit 8, memlimit 8, key id 8, secret key 64, checksum 32
  if (raw.length !== 158 || raw.toString('latin1', 0, 2) !== 'Ed' || raw.readUInt16LE(2) !== 0) {
    throw new Error(`${UPDATE_KEY_FILE} is not an unencrypted minisign secret key`);
  }
  const seed = raw.subarray(62, 94);
  updateKey = {
    keyId: raw.subarray(54, 62),
    privateKey: crypto.createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]), format: 'der', type: 'pkcs8' }),
  };
  return updateKey;
}

// The Base64 of the minisign signature file of `bytes`. A release names its
// version in the trusted comment, as the release command writes it:
// "timestamp:T file:NAME version:X.Y.Z"; without a version, minisign's own
// default comment.
function signUpdate(bytes, name, { legacy = false, version = null } = {}) {
  const key = testUpdateKey();
  const message = legacy ? bytes : crypto.createHash('blake2b512').update(bytes).digest();
  const signature = crypto.sign(null, message, key.privateKey);
  const timestamp = Math.floor(Date.now() / 1000);
  const trusted =
    version === null
      ? `timestamp:${timestamp}\tfile:${name}${legacy ? '' : '\thashed'}`
      : `timestamp:${timestamp} file:${name} version:${version}`;
  if (/[\r\n]/.test(trusted)) throw new Error('a trusted comment is one line');
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), key.privateKey);
  const line = Buffer.concat([Buffer.from(legacy ? 'Ed' : 'ED', 'latin1'), key.keyId, signature]).toString('base64');
  const file = `untrusted comment: signature from the Kalvora TEST update key\n${line}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
  return Buffer.from(file).toString('base64');
}

const UPDATE_NAME = /^[A-Za-z0-9._-]+$/;

function storeUpdateFile(name, bytes, options) {
  if (typeof name !== 'string' || !UPDATE_NAME.test(name)) throw new Error(`invalid update file name: ${name}`);
  state.updateFiles.set(name, bytes);
  return {
    url: `${baseUrl()}/updates/${name}`,
    plainUrl: `${plainUrl()}/updates/${name}`,
    signature: signUpdate(bytes, name, options),
  };
}

// `signedVersion`: the version the signature names, by default the offered one
// without its leading "v" characters; null for none.
function offerUpdate({ version, name, bytes, legacy, platforms, signedVersion }) {
  if (typeof version !== 'string') throw new Error('an offered update needs a "version"');
  const signed = signedVersion === undefined ? version.replace(/^v+/, '') : signedVersion;
  const { url, signature } = storeUpdateFile(name, bytes, { legacy, version: signed });
  const answer = { version, notes: `Kalvora ${version}`, pub_date: new Date().toISOString() };
  if (Array.isArray(platforms)) answer.platforms = Object.fromEntries(platforms.map((p) => [p, { url, signature }]));
  else Object.assign(answer, { url, signature });
  state.offer = answer;
  return answer;
}

function baseUrl() {
  return `https://${HOST}:${server.address().port}`;
}

function plainUrl() {
  return `http://${HOST}:${plainServer.address().port}`;
}

const state = {
  scripts: new Map(), // path -> queue of scripted answers
  requests: [],
  account: defaultAccount(),
  text: opts.text,
  issuedTokens: [],
  lastDeepLink: null,
  updateFiles: new Map(), // name -> bytes
  offer: null, // the update check's answer when one is offered
};

function reset() {
  state.scripts.clear();
  state.requests = [];
  state.account = defaultAccount();
  state.text = opts.text;
  state.issuedTokens = [];
  state.lastDeepLink = null;
  state.updateFiles.clear();
  state.offer = null;
  if (opts['offer-update']) offerFromOption(opts['offer-update']);
}

function offerFromOption(value) {
  const at = value.indexOf('=');
  if (at <= 0) throw new Error(`--offer-update wants VERSION=FILE, not ${value}`);
  const file = value.slice(at + 1);
  offerUpdate({ version: value.slice(0, at), name: path.basename(file).replace(/[^A-Za-z0-9._-]/g, '_'), bytes: fs.readFileSync(file) });
}

function tokenAccepted(header) {
  const m = /^Bearer (.*)$/s.exec(header ?? '');
  if (!m || m[1].trim() === '') return false;
  if (!opts['strict-tokens']) return true;
  return opts.token.includes(m[1]) || state.issuedTokens.includes(m[1]);
}

// ---------------------------------------------------------------------------
// Multipart form reading (RFC 7578) and the WAV header check.

function headerParams(value) {
  // `form-data; name="audio"; filename="audio.wav"` -> {type, params}
  const out = { type: '', params: {} };
  const re = /\s*([^;=\s]+)\s*(?:=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]*)))?\s*(?:;|$)/gy;
  let first = true;
  let m;
  while ((m = re.exec(value)) !== null && m[0] !== '') {
    if (first && m[2] === undefined && m[3] === undefined) {
      out.type = m[1].toLowerCase();
    } else {
      out.params[m[1].toLowerCase()] = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3];
    }
    first = false;
  }
  return out;
}

function parseMultipart(contentType, body) {
  const ct = headerParams(contentType ?? '');
  if (ct.type !== 'multipart/form-data') throw new Error(`content type is not multipart/form-data: ${contentType}`);
  const boundary = ct.params.boundary;
  if (!boundary) throw new Error('multipart content type without a boundary');
  const buf = Buffer.concat([Buffer.from('\r\n'), body]);
  const delimiter = Buffer.from(`\r\n--${boundary}`);
  let pos = buf.indexOf(delimiter);
  if (pos < 0) throw new Error('no boundary in the body');
  const parts = [];
  for (;;) {
    pos += delimiter.length;
    if (buf.subarray(pos, pos + 2).toString('latin1') === '--') break;
    while (buf[pos] === 0x20 || buf[pos] === 0x09) pos++;
    if (buf[pos] !== 0x0d || buf[pos + 1] !== 0x0a) throw new Error('malformed boundary line');
    pos += 2;
    let contentStart;
    let headerText;
    if (buf[pos] === 0x0d && buf[pos + 1] === 0x0a) {
      headerText = '';
      contentStart = pos + 2;
    } else {
      const end = buf.indexOf('\r\n\r\n', pos, 'latin1');
      if (end < 0) throw new Error('part headers do not end');
      headerText = buf.subarray(pos, end).toString('utf8');
      contentStart = end + 4;
    }
    const next = buf.indexOf(delimiter, contentStart);
    if (next < 0) throw new Error('part is not terminated by a boundary');
    const headers = headerText === '' ? [] : headerText.split('\r\n').map((line) => {
      const colon = line.indexOf(':');
      if (colon <= 0) throw new Error(`malformed part header: ${line}`);
      return [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
    });
    const find = (name) => headers.find(([n]) => n.toLowerCase() === name)?.[1];
    const disposition = headerParams(find('content-disposition') ?? '');
    parts.push({
      headers,
      disposition: disposition.type,
      name: disposition.params.name ?? null,
      filename: disposition.params.filename ?? null,
      contentType: find('content-type') ?? null,
      content: buf.subarray(contentStart, next),
    });
    pos = next;
  }
  return { boundary, parts };
}

function checkWav(bytes) {
  // The client's format: canonical 44-byte header, PCM, mono, 16-bit, 16000 Hz.
  if (bytes.length < 44) return { valid: false, error: `WAV shorter than its 44-byte header (${bytes.length} bytes)` };
  const tag = (at) => bytes.toString('latin1', at, at + 4);
  const expect = [
    [tag(0) === 'RIFF', 'no RIFF tag'],
    [bytes.readUInt32LE(4) === bytes.length - 8, 'RIFF size does not match the file length'],
    [tag(8) === 'WAVE', 'no WAVE tag'],
    [tag(12) === 'fmt ', 'no fmt chunk at byte 12'],
    [bytes.readUInt32LE(16) === 16, 'fmt chunk is not 16 bytes'],
    [bytes.readUInt16LE(20) === 1, 'format is not PCM'],
    [bytes.readUInt16LE(22) === 1, 'not mono'],
    [bytes.readUInt32LE(24) === 16000, 'sample rate is not 16000 Hz'],
    [bytes.readUInt32LE(28) === 32000, 'byte rate is not 32000'],
    [bytes.readUInt16LE(32) === 2, 'block align is not 2'],
    [bytes.readUInt16LE(34) === 16, 'not 16 bits per sample'],
    [tag(36) === 'data', 'no data chunk at byte 36'],
    [bytes.readUInt32LE(40) === bytes.length - 44, 'data size does not match the file length'],
    [(bytes.length - 44) % 2 === 0, 'odd number of data bytes'],
  ];
  for (const [good, error] of expect) if (!good) return { valid: false, error };
  return { valid: true, channels: 1, sampleRate: 16000, bitsPerSample: 16, dataBytes: bytes.length - 44, seconds: (bytes.length - 44) / 32000 };
}

function summarisePart(part) {
  const s = {
    name: part.name,
    filename: part.filename,
    contentType: part.contentType,
    headers: part.headers,
    size: part.content.length,
    sha256: crypto.createHash('sha256').update(part.content).digest('hex'),
  };
  if (part.content.length <= MAX_LOGGED_CONTENT) s.base64 = part.content.toString('base64');
  if (part.filename === null && part.content.length <= MAX_LOGGED_CONTENT) s.text = part.content.toString('utf8');
  if (part.name === 'audio') s.wav = checkWav(part.content);
  return s;
}

// The form the client must send: "audio" (audio.wav, audio/wav, a valid WAV),
// then optionally a non-empty "language", nothing else.
function checkTranscriptionForm(form) {
  const [audio, language, ...rest] = form.parts;
  if (!audio || audio.name !== 'audio') return 'the first part is not "audio"';
  if (audio.filename !== 'audio.wav') return `audio part file name is ${JSON.stringify(audio.filename)}, not "audio.wav"`;
  if (audio.contentType !== 'audio/wav') return `audio part content type is ${JSON.stringify(audio.contentType)}, not "audio/wav"`;
  const wav = checkWav(audio.content);
  if (!wav.valid) return `invalid WAV: ${wav.error}`;
  if (language) {
    if (language.name !== 'language') return `unexpected part ${JSON.stringify(language.name)}`;
    if (language.filename !== null) return 'the language part carries a file name';
    if (language.content.length === 0) return 'the language part is empty';
  }
  if (rest.length > 0) return `unexpected extra parts: ${rest.map((p) => JSON.stringify(p.name)).join(', ')}`;
  return null;
}

// ---------------------------------------------------------------------------
// Answers.

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function sendHtml(res, status, html) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
  res.end(html);
}

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function playScript(script, req, res) {
  const gone = () => res.destroyed || req.socket.destroyed;
  if (script.delayMs) await sleep(script.delayMs);
  if (gone()) return;
  if (script.dropConnection) {
    req.socket.destroy();
    return;
  }
  const status = script.status ?? 200;
  let body;
  if (typeof script.bodyBase64 === 'string') body = Buffer.from(script.bodyBase64, 'base64');
  else if (typeof script.body === 'string') body = Buffer.from(script.body);
  else body = Buffer.from(script.body === undefined ? '' : JSON.stringify(script.body));
  const headers = { 'Content-Type': script.contentType ?? 'application/json', ...(script.headers ?? {}) };

  if (script.endlessBody) {
    res.writeHead(status, headers);
    const chunk = Buffer.alloc(64 * 1024, 'x');
    const started = Date.now();
    let sent = 0;
    while (!gone() && sent < ENDLESS_MAX_BYTES && Date.now() - started < ENDLESS_MAX_MS) {
      if (!res.write(chunk)) {
        await new Promise((resolve) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            resolve();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
      sent += chunk.length;
    }
    if (!gone()) res.end();
    return;
  }
  headers['Content-Length'] = body.length;
  res.writeHead(status, headers);
  if (script.truncateBody) {
    // Promise the whole body, send half of it, hang up.
    res.write(body.subarray(0, Math.floor(body.length / 2)), () => setTimeout(() => req.socket.destroy(), 50));
    return;
  }
  if (script.bodyDelayMs) {
    res.flushHeaders();
    await sleep(script.bodyDelayMs);
    if (gone()) return;
  }
  res.end(body);
}

function signInPage(res, url, kind) {
  const error = url.searchParams.get('error');
  let deepLink;
  if (error !== null) {
    deepLink = `kalvora://auth/callback?error=${encodeURIComponent(error)}`;
  } else {
    const token = opts['issue-token'] ?? `local-${kind}-${crypto.randomBytes(18).toString('base64url')}`;
    state.issuedTokens.push(token);
    deepLink = `kalvora://auth/callback?token=${encodeURIComponent(token)}`;
  }
  state.lastDeepLink = deepLink;
  const link = escapeHtml(deepLink);
  sendHtml(
    res,
    200,
    `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="0;url=${link}">
<title>Kalvora sign-in</title>
</head>
<body>
<h1>Kalvora sign-in (${kind})</h1>
<p>${error === null ? 'You are signed in.' : `Sign-in failed: ${escapeHtml(error)}`} <a id="open-app" href="${link}">Open Kalvora</a></p>
</body>
</html>
`,
  );
}

function plansPage(res) {
  sendHtml(
    res,
    200,
    `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Kalvora plans</title></head>
<body>
<h1>Kalvora plans</h1>
<ul><li id="plan-free">Free: 30 minutes a month</li><li id="plan-premium">Premium: unlimited dictation</li></ul>
</body>
</html>
`,
  );
}

function handleTranscribe(req, res, entry) {
  if (req.headers['x-client-app'] !== 'kalvora') {
    return sendJson(res, 400, { success: false, error: 'missing or wrong X-Client-App header' });
  }
  if (!tokenAccepted(req.headers.authorization)) return sendJson(res, 401, { success: false, error: 'unauthorized' });
  if (entry.formError) return sendJson(res, 400, { success: false, error: `bad form: ${entry.formError}` });
  if (!entry.formParts) return sendJson(res, 400, { success: false, error: 'expected a multipart/form-data body' });
  const problem = checkTranscriptionForm(entry.formParts);
  if (problem) return sendJson(res, 400, { success: false, error: problem });
  const seconds = entry.formParts.parts[0].content.length / 32000;
  const usage = state.account?.usage;
  if (usage && typeof usage.minutesUsed === 'number') {
    usage.minutesUsed = Math.round((usage.minutesUsed + seconds / 60) * 100) / 100;
  }
  return sendJson(res, 200, { success: true, text: state.text });
}

function route(req, res, url, entry) {
  const p = url.pathname;
  if (req.method === 'GET' && p === '/api/account') {
    if (!tokenAccepted(req.headers.authorization)) return sendJson(res, 401, { success: false, error: 'unauthorized' });
    return sendJson(res, 200, state.account);
  }
  if (req.method === 'POST' && p === '/api/ai/transcribe') return handleTranscribe(req, res, entry);
  if (req.method === 'GET' && p === '/api/auth/desktop/kalvora/callback') return signInPage(res, url, 'email');
  if (req.method === 'GET' && p === '/api/auth/desktop/google') return signInPage(res, url, 'google');
  if (req.method === 'GET' && p === '/site/en/dashboard/plans') return plansPage(res);
  // No update is offered unless a test scripts or offers one.
  if (req.method === 'GET' && p === '/api/update/check') {
    if (state.offer) return sendJson(res, 200, state.offer);
    res.writeHead(204);
    return res.end();
  }
  if (req.method === 'GET' && p.startsWith('/updates/')) {
    const bytes = state.updateFiles.get(p.slice('/updates/'.length));
    if (!bytes) return sendJson(res, 404, { success: false, error: 'no such update file' });
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
    return res.end(bytes);
  }
  return sendJson(res, 404, { success: false, error: 'not found' });
}

// ---------------------------------------------------------------------------
// Control endpoints for the tests (never logged).

function controlJson(body) {
  try {
    return JSON.parse(body.toString('utf8') || 'null');
  } catch (e) {
    throw new Error(`control body is not JSON: ${e.message}`);
  }
}

function control(req, res, url, body) {
  const p = url.pathname;
  if (req.method === 'POST' && p === '/__control/script') {
    const value = controlJson(body);
    const items = Array.isArray(value) ? value : [value];
    for (const item of items) {
      if (!item || typeof item.path !== 'string') throw new Error('a script needs a "path"');
      if (!state.scripts.has(item.path)) state.scripts.set(item.path, []);
      state.scripts.get(item.path).push(item);
    }
    return sendJson(res, 200, { queued: items.length });
  }
  if (req.method === 'POST' && p === '/__control/update-file') {
    const value = controlJson(body);
    if (typeof value?.bodyBase64 !== 'string') throw new Error('expected {"name", "bodyBase64"}');
    const version = typeof value.version === 'string' ? value.version : null;
    return sendJson(res, 200, storeUpdateFile(value.name, Buffer.from(value.bodyBase64, 'base64'), { legacy: value.legacy === true, version }));
  }
  if (req.method === 'POST' && p === '/__control/offer-update') {
    const value = controlJson(body);
    if (typeof value?.bodyBase64 !== 'string') throw new Error('expected {"version", "name", "bodyBase64"}');
    return sendJson(res, 200, offerUpdate({ ...value, bytes: Buffer.from(value.bodyBase64, 'base64'), legacy: value.legacy === true }));
  }
  if (req.method === 'POST' && p === '/__control/reset') {
    reset();
    return sendJson(res, 200, { reset: true });
  }
  if (req.method === 'POST' && p === '/__control/account') {
    state.account = controlJson(body);
    return sendJson(res, 200, { account: state.account });
  }
  if (req.method === 'POST' && p === '/__control/text') {
    const value = controlJson(body);
    if (typeof value?.text !== 'string') throw new Error('expected {"text": "..."}');
    state.text = value.text;
    return sendJson(res, 200, { text: state.text });
  }
  if (req.method === 'GET' && p === '/__control/requests') return sendJson(res, 200, { requests: state.requests });
  if (req.method === 'GET' && p === '/__control/state') {
    return sendJson(res, 200, {
      issuedTokens: state.issuedTokens,
      lastDeepLink: state.lastDeepLink,
      account: state.account,
      pendingScripts: Object.fromEntries([...state.scripts].map(([k, v]) => [k, v.length])),
      offer: state.offer,
    });
  }
  return sendJson(res, 404, { error: `no control endpoint ${req.method} ${p}` });
}

// ---------------------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_REQUEST_BYTES) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function logEntry(req, url, body) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search,
    headers,
    bodyLength: body.length,
    clientPort: req.socket.remotePort,
  };
  const ct = req.headers['content-type'] ?? '';
  if (ct.toLowerCase().startsWith('multipart/')) {
    try {
      entry.formParts = parseMultipart(ct, body);
      entry.form = { boundary: entry.formParts.boundary, parts: entry.formParts.parts.map(summarisePart) };
    } catch (e) {
      entry.formError = e.message;
      entry.form = { error: e.message };
    }
  }
  return entry;
}

async function handle(req, res) {
  // When the request's head arrived, in wall-clock milliseconds, for
  // benchmarks that time what a client does before it sends.
  const receivedAt = performance.timeOrigin + performance.now();
  res.on('error', () => {});
  const url = new URL(req.url, `https://${HOST}`);
  let body;
  try {
    body = await readBody(req);
  } catch (e) {
    if (!res.headersSent && !res.destroyed) sendJson(res, e.status ?? 400, { success: false, error: e.message });
    return;
  }
  if (url.pathname.startsWith('/__control/')) {
    try {
      control(req, res, url, body);
    } catch (e) {
      sendJson(res, 400, { error: e.message });
    }
    return;
  }
  const entry = { ...logEntry(req, url, body), receivedAt };
  const { formParts, ...logged } = entry;
  state.requests.push(logged);
  const queue = state.scripts.get(url.pathname);
  const script = queue?.find((s) => !s.method || s.method === req.method);
  if (script) {
    queue.splice(queue.indexOf(script), 1);
    log(`${req.method} ${url.pathname} -> scripted ${script.dropConnection ? 'drop' : script.status ?? 200}`);
    await playScript(script, req, res);
    return;
  }
  route(req, res, url, { ...entry, formParts });
  log(`${req.method} ${url.pathname} -> ${res.statusCode}`);
}

const tls = {
  key: fs.readFileSync(path.join(stateDir, 'server.key')),
  cert: fs.readFileSync(path.join(stateDir, 'server.pem')),
};
function onRequest(req, res) {
  handle(req, res).catch((e) => {
    log(`internal error: ${e.stack ?? e}`);
    if (!res.headersSent && !res.destroyed) sendJson(res, 500, { success: false, error: 'internal error' });
  });
}
const server = https.createServer(tls, onRequest);
server.on('tlsClientError', () => {});
server.on('clientError', (_e, socket) => socket.destroy());
// The same API without TLS, on a port of the kernel's choosing: what an
// attacker on the way would serve, for tests that the program never uses it.
const plainServer = http.createServer(onRequest);
plainServer.on('clientError', (_e, socket) => socket.destroy());

let closing = false;
function shutdown() {
  if (closing) return;
  closing = true;
  try {
    fs.rmSync(path.join(stateDir, 'port'), { force: true });
    if (ownStateDir) fs.rmSync(stateDir, { recursive: true, force: true });
  } catch {
    // leaving a temporary file behind is not worth failing the exit over
  }
  server.close();
  server.closeAllConnections?.();
  plainServer.close();
  plainServer.closeAllConnections?.();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
if (opts['exit-on-stdin-close']) {
  process.stdin.on('end', shutdown);
  process.stdin.on('close', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
}

server.listen(port, HOST, () => {
  plainServer.listen(0, HOST, () => {
    const actual = server.address().port;
    if (opts['offer-update']) offerFromOption(opts['offer-update']);
    const caFile = path.join(stateDir, 'ca.pem');
    writeAtomically('port', `${actual}\n`);
    const ready = { url: `https://${HOST}:${actual}`, port: actual, plainUrl: plainUrl(), caFile, stateDir };
    process.stdout.write(`${JSON.stringify(ready)}\n`);
    log(`listening on https://${HOST}:${actual} and ${plainUrl()} (CA ${caFile})`);
  });
});
plainServer.on('error', (e) => {
  console.error(`[service] cannot listen on ${HOST} for plain http: ${e.message}`);
  process.exit(1);
});
server.on('error', (e) => {
  console.error(`[service] cannot listen on ${HOST}:${port}: ${e.message}`);
  process.exit(1);
});
