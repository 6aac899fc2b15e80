// FakeNoXInputServer: the desktop's X server as an X server without the
// XInput extension looks to its clients. No X server here can be started
// without XInput, so this stands between the clients and Xvfb on a display
// of its own, passes every byte through, and answers "not present" to each
// QueryExtension for "XInputExtension". That is all it changes.
import { existsSync, rmSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';

const HIDDEN = 'XInputExtension';
const QUERY_EXTENSION = 98;

// Splits one client's byte stream into the connection setup and requests,
// numbering requests as the server does, and notes the numbers of the
// queries for the hidden extension.
class RequestReader {
  constructor(hiddenQueries) {
    this.hidden = hiddenQueries;
    this.buffer = Buffer.alloc(0);
    this.setupDone = false;
    this.little = true;
    this.sequence = 0;
  }

  feed(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const b = this.buffer;
      if (!this.setupDone) {
        if (b.length < 12) return;
        this.little = b[0] === 0x6c; // 'l'
        const u16 = (o) => (this.little ? b.readUInt16LE(o) : b.readUInt16BE(o));
        const size = 12 + pad(u16(6)) + pad(u16(8));
        if (b.length < size) return;
        this.setupDone = true;
        this.buffer = b.subarray(size);
        continue;
      }
      if (b.length < 4) return;
      const u16 = (o) => (this.little ? b.readUInt16LE(o) : b.readUInt16BE(o));
      const u32 = (o) => (this.little ? b.readUInt32LE(o) : b.readUInt32BE(o));
      let size = u16(2) * 4;
      if (size === 0) {
        // BIG-REQUESTS: the length follows in 32 bits.
        if (b.length < 8) return;
        size = u32(4) * 4;
      }
      if (b.length < size) return;
      this.sequence = (this.sequence + 1) & 0xffff;
      if (b[0] === QUERY_EXTENSION && b.subarray(8, 8 + u16(4)).toString('latin1') === HIDDEN) this.hidden.add(this.sequence);
      this.buffer = b.subarray(size);
    }
  }
}

const pad = (n) => (n + 3) & ~3;

// Splits the server's answers into errors, replies and events, and rewrites
// the replies to the noted queries.
class ReplyRewriter {
  constructor(hiddenQueries, client) {
    this.hidden = hiddenQueries;
    this.client = client;
    this.buffer = Buffer.alloc(0);
    this.setupDone = false;
  }

  feed(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    const out = [];
    for (;;) {
      const b = this.buffer;
      if (!this.setupDone) {
        if (b.length < 8) break;
        const size = 8 + (this.client.little ? b.readUInt16LE(6) : b.readUInt16BE(6)) * 4;
        if (b.length < size) break;
        out.push(b.subarray(0, size));
        this.setupDone = true;
        this.buffer = b.subarray(size);
        continue;
      }
      if (b.length < 32) break;
      const u32 = (o) => (this.client.little ? b.readUInt32LE(o) : b.readUInt32BE(o));
      // Replies (1) and generic events (35) carry a length; the rest are 32 bytes.
      const size = b[0] === 1 || (b[0] & 0x7f) === 35 ? 32 + u32(4) * 4 : 32;
      if (b.length < size) break;
      const message = Buffer.from(b.subarray(0, size));
      const sequence = this.client.little ? message.readUInt16LE(2) : message.readUInt16BE(2);
      if (message[0] === 1 && this.hidden.delete(sequence)) message.fill(0, 8, 12); // present, opcode, event, error
      out.push(message);
      this.buffer = b.subarray(size);
    }
    return Buffer.concat(out);
  }
}

export class FakeNoXInputServer {
  constructor(server, display, socketPath, sockets) {
    this.server = server;
    this.display = display;
    this.socketPath = socketPath;
    this.sockets = sockets;
  }

  // Its clients lose their display, as with a server that goes away.
  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
    rmSync(this.socketPath, { force: true });
  }
}

// Serves on the first free display number from 200 on.
export async function startFakeNoXInputServer(realDisplay) {
  const realSocket = `/tmp/.X11-unix/X${realDisplay.replace(/^:/, '').split('.')[0]}`;
  let n = 200;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n += 1;
  const socketPath = `/tmp/.X11-unix/X${n}`;
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = createConnection(realSocket);
    sockets.add(client).add(upstream);
    const hidden = new Set();
    const requests = new RequestReader(hidden);
    const replies = new ReplyRewriter(hidden, requests);
    client.on('data', (d) => {
      requests.feed(d);
      upstream.write(d);
    });
    upstream.on('data', (d) => {
      const out = replies.feed(d);
      if (out.length) client.write(out);
    });
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on('close', end);
    upstream.on('close', end);
    client.on('error', end);
    upstream.on('error', end);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });
  return new FakeNoXInputServer(server, `:${n}`, socketPath, sockets);
}
