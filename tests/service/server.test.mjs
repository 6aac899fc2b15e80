// The local service's own checks: what it accepts from a client is what the
// end-to-end tests rely on, so its refusals are tested here.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');
const UPDATE_PUBLIC_KEY = path.join(path.dirname(fileURLToPath(import.meta.url)), 'update-test-key.pub');

async function startService(...args) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--quiet', '--exit-on-stdin-close', ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`service exited with ${code}`)));
  });
  const ready = JSON.parse(line);
  const ca = fs.readFileSync(ready.caFile);
  return {
    ...ready,
    stop: () => new Promise((resolve) => {
      child.on('exit', resolve);
      child.stdin.end();
    }),
    request(method, urlPath, { headers = {}, body } = {}) {
      return new Promise((resolve, reject) => {
        const req = https.request(`${ready.url}${urlPath}`, { method, headers, ca, agent: false }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
          res.on('error', reject);
        });
        req.on('error', reject);
        req.end(body);
      });
    },
  };
}

function wav({ samples = 16, rate = 16000, channels = 1, bits = 16, riffDelta = 0, dataDelta = 0 } = {}) {
  const data = samples * 2;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0, 'latin1');
  b.writeUInt32LE(36 + data + riffDelta, 4);
  b.write('WAVEfmt ', 8, 'latin1');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * (bits / 8), 28);
  b.writeUInt16LE(channels * (bits / 8), 32);
  b.writeUInt16LE(bits, 34);
  b.write('data', 36, 'latin1');
  b.writeUInt32LE(data + dataDelta, 40);
  return b;
}

// A form written out byte by byte, so every detail can be made wrong.
function form(parts, boundary = 'xyzBOUNDARYzyx') {
  const chunks = [];
  for (const p of parts) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${p.name}"`;
    if (p.filename !== undefined) head += `; filename="${p.filename}"`;
    head += '\r\n';
    if (p.type !== undefined) head += `Content-Type: ${p.type}\r\n`;
    chunks.push(Buffer.from(`${head}\r\n`), Buffer.from(p.content), Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), contentType: `multipart/form-data; boundary=${boundary}` };
}

const audio = (over = {}) => ({ name: 'audio', filename: 'audio.wav', type: 'audio/wav', content: wav(), ...over });
const clientHeaders = { Authorization: 'Bearer t', 'X-Client-App': 'kalvora' };

describe('local service', () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc.stop();
  });

  test('checks the transcription form', async () => {
    const cases = [
      ['audio only', [audio()], 200],
      ['audio and language', [audio(), { name: 'language', content: 'de' }], 200],
      ['empty WAV data', [audio({ content: wav({ samples: 0 }) })], 200],
      ['other file name', [audio({ filename: 'a.wav' })], 400, 'file name'],
      ['no file name', [audio({ filename: undefined })], 400, 'file name'],
      ['other content type', [audio({ type: 'application/octet-stream' })], 400, 'content type'],
      ['44.1 kHz', [audio({ content: wav({ rate: 44100 }) })], 400, 'sample rate'],
      ['stereo', [audio({ content: wav({ channels: 2 }) })], 400, 'mono'],
      ['RIFF size off by one', [audio({ content: wav({ riffDelta: 1 }) })], 400, 'RIFF size'],
      ['data size off by two', [audio({ content: wav({ dataDelta: 2 }) })], 400, 'data size'],
      ['header cut short', [audio({ content: wav().subarray(0, 40) })], 400, '44-byte'],
      ['language first', [{ name: 'language', content: 'de' }, audio()], 400, 'first part'],
      ['empty language', [audio(), { name: 'language', content: '' }], 400, 'empty'],
      ['extra part', [audio(), { name: 'language', content: 'de' }, { name: 'x', content: '1' }], 400, 'extra'],
    ];
    for (const [name, parts, status, message] of cases) {
      const f = form(parts);
      const res = await svc.request('POST', '/api/ai/transcribe', {
        headers: { ...clientHeaders, 'Content-Type': f.contentType },
        body: f.body,
      });
      assert.equal(res.status, status, `${name}: ${res.text}`);
      const answer = JSON.parse(res.text);
      assert.equal(answer.success, status === 200, name);
      if (message) assert.match(answer.error, new RegExp(message), name);
    }
  });

  test('checks the client header and the token before the form', async () => {
    const f = form([audio()]);
    const cases = [
      ['no client header', { Authorization: 'Bearer t' }, 400],
      ['other client', { ...clientHeaders, 'X-Client-App': 'other' }, 400],
      ['no token', { 'X-Client-App': 'kalvora' }, 401],
      ['blank token', { 'X-Client-App': 'kalvora', Authorization: 'Bearer  ' }, 401],
      ['basic auth', { 'X-Client-App': 'kalvora', Authorization: 'Basic dDp0' }, 401],
    ];
    for (const [name, headers, status] of cases) {
      const res = await svc.request('POST', '/api/ai/transcribe', { headers: { ...headers, 'Content-Type': f.contentType }, body: f.body });
      assert.equal(res.status, status, name);
    }
    const plain = await svc.request('POST', '/api/ai/transcribe', { headers: { ...clientHeaders, 'Content-Type': 'audio/wav' }, body: wav() });
    assert.equal(plain.status, 400);
  });

  test('sign-in pages end in a kalvora deep link with an issued token', async () => {
    for (const p of ['/api/auth/desktop/kalvora/callback', '/api/auth/desktop/google']) {
      const res = await svc.request('GET', p);
      assert.equal(res.status, 200);
      const link = /href="(kalvora:\/\/auth\/callback\?token=[^"]+)"/.exec(res.text)?.[1];
      assert.ok(link, res.text);
      const token = new URL(link).searchParams.get('token');
      const state = JSON.parse((await svc.request('GET', '/__control/state')).text);
      assert.equal(state.lastDeepLink, link);
      assert.ok(state.issuedTokens.includes(token));
    }
    const failed = await svc.request('GET', '/api/auth/desktop/google?error=denied%20%26%20gone');
    assert.match(failed.text, /href="kalvora:\/\/auth\/callback\?error=denied%20%26%20gone"/);
  });

  test('plays scripted answers in order, per path, and logs what was sent', async () => {
    await svc.request('POST', '/__control/reset');
    await svc.request('POST', '/__control/script', {
      body: JSON.stringify([
        { path: '/api/account', status: 500, body: 'first' },
        { path: '/api/account', status: 200, body: { success: true }, contentType: 'text/plain' },
      ]),
    });
    const auth = { headers: { Authorization: 'Bearer abc' } };
    const one = await svc.request('GET', '/api/account', auth);
    const two = await svc.request('GET', '/api/account', auth);
    const three = await svc.request('GET', '/api/account', auth);
    assert.deepEqual([one.status, one.text], [500, 'first']);
    assert.deepEqual([two.status, two.text, two.headers['content-type']], [200, '{"success":true}', 'text/plain']);
    assert.equal(JSON.parse(three.text).user.email, 'demo@kalvora.test');

    await svc.request('POST', '/__control/script', { body: JSON.stringify({ path: '/api/account', dropConnection: true }) });
    await assert.rejects(svc.request('GET', '/api/account', auth));

    const f = form([audio(), { name: 'language', content: 'fr' }]);
    await svc.request('POST', '/api/ai/transcribe', { headers: { ...clientHeaders, 'Content-Type': f.contentType }, body: f.body });
    const log = JSON.parse((await svc.request('GET', '/__control/requests')).text).requests;
    assert.deepEqual(log.map((r) => r.path), ['/api/account', '/api/account', '/api/account', '/api/account', '/api/ai/transcribe']);
    const parts = log.at(-1).form.parts;
    assert.deepEqual(parts.map((p) => [p.name, p.filename, p.contentType]), [['audio', 'audio.wav', 'audio/wav'], ['language', null, null]]);
    assert.equal(parts[0].base64, wav().toString('base64'));
    assert.equal(parts[1].text, 'fr');
    assert.deepEqual(log[0].headers.find(([n]) => n === 'Authorization'), ['Authorization', 'Bearer abc']);
  });
});

describe('local service offering updates', () => {
  let svc;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvora-service-update-'));
    fs.writeFileSync(path.join(dir, 'Kalvora.AppImage'), 'offered from the command line');
    svc = await startService('--offer-update', `0.3.0=${path.join(dir, 'Kalvora.AppImage')}`);
  });
  after(async () => {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // What the minisign command says of a file and its signature, with the
  // repository's test public key.
  function minisignVerifies(bytes, signatureBase64) {
    return trustedComment(bytes, signatureBase64) !== null;
  }

  // The trusted comment minisign prints once the file verifies, or null.
  function trustedComment(bytes, signatureBase64) {
    const file = path.join(dir, 'download');
    fs.writeFileSync(file, bytes);
    fs.writeFileSync(`${file}.minisig`, Buffer.from(signatureBase64, 'base64'));
    try {
      return execFileSync('minisign', ['-V', '-Q', '-p', UPDATE_PUBLIC_KEY, '-m', file], { stdio: 'pipe' })
        .toString()
        .trim();
    } catch {
      return null;
    }
  }

  async function download(url) {
    const res = await new Promise((resolve, reject) => {
      https.get(url, { ca: fs.readFileSync(svc.caFile), agent: false }, (r) => {
        const chunks = [];
        r.on('data', (c) => chunks.push(c));
        r.on('end', () => resolve({ status: r.statusCode, type: r.headers['content-type'], bytes: Buffer.concat(chunks) }));
      }).on('error', reject);
    });
    assert.equal(res.status, 200);
    assert.equal(res.type, 'application/octet-stream');
    return res.bytes;
  }

  async function downloadPlain(url) {
    return new Promise((resolve, reject) => {
      http.get(url, { agent: false }, (r) => {
        const chunks = [];
        r.on('data', (c) => chunks.push(c));
        r.on('end', () => resolve(Buffer.concat(chunks)));
      }).on('error', reject);
    });
  }

  test('offers the file given on the command line, signed with the test key', async () => {
    const check = await svc.request('GET', '/api/update/check?current_version=0.1.0&target=linux&arch=x86_64');
    assert.equal(check.status, 200);
    const answer = JSON.parse(check.text);
    assert.equal(answer.version, '0.3.0');
    const bytes = await download(answer.url);
    assert.equal(bytes.toString(), 'offered from the command line');
    assert.match(trustedComment(bytes, answer.signature), /^timestamp:\d+ file:Kalvora\.AppImage version:0\.3\.0$/);
  });

  test('names the signed version in the trusted comment as a release does', async () => {
    const cases = [
      { offer: { version: 'v0.4.0' }, comment: / version:0\.4\.0$/ },
      { offer: { version: '0.4.0', signedVersion: '0.1.0' }, comment: / version:0\.1\.0$/ },
      { offer: { version: '0.4.0', signedVersion: null }, comment: /^timestamp:\d+\tfile:V\.AppImage\thashed$/ },
    ];
    for (const { offer, comment } of cases) {
      const res = await svc.request('POST', '/__control/offer-update', {
        body: JSON.stringify({ ...offer, name: 'V.AppImage', bodyBase64: 'AAEC' }),
      });
      assert.equal(res.status, 200, res.text);
      const answer = JSON.parse(res.text);
      assert.match(trustedComment(Buffer.from([0, 1, 2]), answer.signature), comment, JSON.stringify(offer));
    }
    await svc.request('POST', '/__control/reset');
  });

  test('signs stored files in both forms that minisign verifies, and only those files', async () => {
    const bytes = Buffer.from([0x7f, 0x45, 0x4c, 0x46, ...Array(3000).keys()].map((n) => n & 0xff));
    for (const legacy of [false, true]) {
      const res = await svc.request('POST', '/__control/update-file', {
        body: JSON.stringify({ name: `f-${legacy}.AppImage`, bodyBase64: bytes.toString('base64'), legacy }),
      });
      assert.equal(res.status, 200, res.text);
      const { url, plainUrl, signature } = JSON.parse(res.text);
      assert.equal(new URL(plainUrl).protocol, 'http:');
      assert.deepEqual(await downloadPlain(plainUrl), bytes);
      const line = Buffer.from(signature, 'base64').toString().split('\n')[1];
      assert.equal(Buffer.from(line, 'base64').toString('latin1', 0, 2), legacy ? 'Ed' : 'ED');
      assert.deepEqual(await download(url), bytes);
      assert.ok(minisignVerifies(bytes, signature), `legacy ${legacy}`);
      const other = Buffer.from(bytes);
      other[10] ^= 1;
      assert.ok(!minisignVerifies(other, signature), `legacy ${legacy}, changed file`);
    }
  });

  test('offers an update in the multi-platform form until reset', async () => {
    const res = await svc.request('POST', '/__control/offer-update', {
      body: JSON.stringify({ version: '0.2.0', name: 'K.AppImage', bodyBase64: 'AAEC', platforms: ['linux-x86_64'] }),
    });
    assert.equal(res.status, 200, res.text);
    const answer = JSON.parse((await svc.request('GET', '/api/update/check')).text);
    assert.deepEqual(Object.keys(answer.platforms), ['linux-x86_64']);
    assert.equal(answer.url, undefined);
    assert.deepEqual(await download(answer.platforms['linux-x86_64'].url), Buffer.from([0, 1, 2]));
    await svc.request('POST', '/__control/reset');
    // Reset goes back to what the command line offered.
    assert.equal(JSON.parse((await svc.request('GET', '/api/update/check')).text).version, '0.3.0');
    const missing = await svc.request('GET', '/updates/K.AppImage');
    assert.equal(missing.status, 404);
  });
});

describe('local service with strict tokens', () => {
  let svc;
  before(async () => {
    svc = await startService('--strict-tokens', '--token', 'known');
  });
  after(async () => {
    await svc.stop();
  });

  test('accepts only given and issued tokens', async () => {
    const account = (token) => svc.request('GET', '/api/account', { headers: { Authorization: `Bearer ${token}` } });
    assert.equal((await account('known')).status, 200);
    assert.equal((await account('unknown')).status, 401);
    const page = await svc.request('GET', '/api/auth/desktop/kalvora/callback');
    const token = new URL(/href="([^"]+)"/.exec(page.text)[1]).searchParams.get('token');
    assert.equal((await account(token)).status, 200);
  });
});
