// A minimal WebSocket endpoint (RFC 6455 text frames, close, ping) that plays
// the service's side of the terminal protocol in browser tests. Loopback only.
import crypto from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  let header;
  if (body.length < 126) {
    header = Buffer.from([0x80 | opcode, body.length]);
  } else if (body.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(body.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([header, body]);
}

// One accepted connection. Messages from the page arrive parsed as JSON.
export class FakeSocket {
  constructor(socket, path, query) {
    this.socket = socket;
    this.path = path;
    this.query = query;
    this.received = [];
    this.closed = false;
    this.waiters = [];
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('close', () => {
      this.closed = true;
      this.wake();
    });
    socket.on('error', () => {});
  }
  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const opcode = b[0] & 0x0f;
      const fin = (b[0] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (b[1] & 0x80) !== 0;
      const maskOffset = offset;
      if (masked) offset += 4;
      if (b.length < offset + length) return;
      const payload = Buffer.from(b.subarray(offset, offset + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= b[maskOffset + (i % 4)];
      this.buffer = b.subarray(offset + length);
      if (opcode === 0x8) {
        if (!this.closed) this.socket.end(frame(0x8, payload.subarray(0, 2)));
        this.closed = true;
        this.wake();
        return;
      }
      if (opcode === 0x9) {
        this.socket.write(frame(0xa, payload));
        continue;
      }
      if (opcode === 0x1 || opcode === 0x2 || opcode === 0x0) {
        this.fragments.push(payload);
        if (!fin) continue;
        const text = Buffer.concat(this.fragments).toString('utf8');
        this.fragments = [];
        this.received.push(JSON.parse(text));
        this.wake();
      }
    }
  }
  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }
  // Waits until the page has sent at least n messages; returns message n-1.
  async message(n = this.received.length + 1, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (this.received.length < n) {
      if (this.closed) throw new Error(`socket closed after ${this.received.length} messages`);
      if (Date.now() > deadline) throw new Error(`no message ${n} within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
    return this.received[n - 1];
  }
  async waitClosed(timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.closed) {
      if (Date.now() > deadline) throw new Error('socket not closed');
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  }
  send(message) {
    if (!this.closed) this.socket.write(frame(0x1, JSON.stringify(message) + '\n'));
  }
  close(code = 1000, reason = 'bye') {
    if (this.closed) return;
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.socket.write(frame(0x8, payload));
    this.socket.end();
    this.closed = true;
    this.wake();
  }
}

// Upgrade handler: decide(req, url) returns 'accept' or an HTTP status to refuse with.
// Accepted sockets are handed to onSocket.
export function handleUpgrade(req, socket, decide, onSocket) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const verdict = decide(req, url);
  if (verdict !== 'accept') {
    socket.end(`HTTP/1.1 ${verdict} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  const key = req.headers['sec-websocket-key'];
  const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
  onSocket(new FakeSocket(socket, url.pathname, url.searchParams));
}
