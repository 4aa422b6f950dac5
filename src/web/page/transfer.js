// File transfers: uploads into the remote account and downloads from it, each over a
// WebSocket of its own at the service's /files endpoint, opened with the key that the
// attached session gave the page. Uploads send the file in binary messages, never more
// than the service's window ahead of what it has taken; downloads reach the browser as
// a real download (a navigation to the download's one-time URL, answered with the file
// as an attachment) while the socket reports progress and the end.
//
// One Transfer per file; it talks to the world only through `io`:
//   io.openSocket(url)           a WebSocket (binaryType is set here)
//   io.filesURL()                the /files WebSocket URL with the key, or '' when none
//   io.downloadURL(ticket)       the URL that fetches a download's bytes
//   io.startDownload(url, name)  makes the browser fetch it as a download named `name`
//   io.update(transfer)          the transfer's line changed
//   io.now()                     milliseconds

import { routeKey } from './boot.js';

export const FRAME_BYTES = 128 * 1024;

export const TEXTS = {
  noKey: 'file transfer is not ready: the terminal is not attached',
  connectionLost: 'the connection for the transfer was lost',
  cancelled: 'cancelled',
};

// The directory of an OSC 7 report ("file://host/path", percent-encoded), or '' when it is none.
export function cwdFromOsc7(data) {
  const text = String(data || '');
  const match = /^file:\/\/[^/]*(\/.*)$/.exec(text);
  if (!match) return '';
  try {
    const path = decodeURIComponent(match[1]);
    return path.includes('\0') ? '' : path;
  } catch (e) {
    return '';
  }
}

// The /files URL beside a terminal WebSocket URL: the last path element "ws" becomes
// "files", and the query carries `name`=`value` and the session's route key (what a
// proxy in front of several instances routes on; never the session id itself).
export function filesURLFrom(wsURL, name, value, sid, scheme) {
  const url = new URL(wsURL);
  url.pathname = url.pathname.replace(/ws$/, 'files');
  if (scheme === 'http') url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
  const query = new URLSearchParams();
  query.set(name, value);
  if (sid) query.set('route', routeKey(sid));
  url.search = '?' + query.toString();
  return url.toString();
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function formatBytes(n) {
  let value = Math.max(0, Number(n) || 0);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(value < 10 ? 1 : 0)} ${UNITS[unit]}`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

// The progress line: name, bytes, percent, rate and time left.
export function progressText({ arrow, name, bytes, size, elapsedMs }) {
  const parts = [`${arrow} ${name}`, `${formatBytes(bytes)} of ${formatBytes(size)}`];
  parts.push(size > 0 ? `${Math.floor((bytes / size) * 100)}%` : '0%');
  const seconds = elapsedMs / 1000;
  if (seconds >= 0.5 && bytes > 0) {
    const rate = bytes / seconds;
    parts.push(`${formatBytes(rate)}/s`);
    parts.push(`${formatDuration((size - bytes) / rate)} left`);
  }
  return parts.join(' · ');
}

// One upload or download with its line. States: starting, asking (an existing file:
// replace?), sending (upload bytes), receiving (download bytes), ended.
export class Transfer {
  constructor(io, kind, { file = null, path = '', dir = '', dirLabel = '' } = {}) {
    this.io = io;
    this.kind = kind;
    this.file = file;
    this.name = file ? file.name : path;
    this.path = path;
    this.dir = dir;
    this.dirLabel = dirLabel;
    this.size = file ? file.size : 0;
    this.bytes = 0;
    this.state = 'starting';
    this.outcome = '';
    this.error = '';
    this.target = '';
    this.startedAt = io.now();
    this.socket = null;
    this.sent = 0;
    this.received = 0;
    this.window = 0;
    this.waiting = null;
    this.text = kind === 'upload' ? `↑ ${this.name} → ${dirLabel}` : `↓ ${path} (${dirLabel})`;
  }

  get ended() {
    return this.state === 'ended';
  }

  start() {
    const url = this.io.filesURL();
    if (!url) {
      this.end('failed', TEXTS.noKey);
      return;
    }
    let socket;
    try {
      socket = this.io.openSocket(url);
      socket.binaryType = 'arraybuffer';
    } catch (e) {
      this.end('failed', TEXTS.connectionLost);
      return;
    }
    this.socket = socket;
    socket.addEventListener('open', () => {
      if (this.kind === 'upload') {
        this.send({ type: 'upload', name: this.name, size: this.size, dir: this.dir });
      } else {
        this.send({ type: 'download', path: this.path, dir: this.dir });
      }
    });
    socket.addEventListener('message', (event) => this.message(event.data));
    socket.addEventListener('close', () => {
      if (!this.ended) this.end('failed', TEXTS.connectionLost);
    });
    this.io.update(this);
  }

  send(message) {
    const socket = this.socket;
    if (!socket || socket.readyState !== 1) return;
    try {
      socket.send(JSON.stringify(message));
    } catch (e) {
      // The close event follows.
    }
  }

  // The person's answer to "replace?".
  answer(replace) {
    if (this.state !== 'asking') return;
    this.state = 'starting';
    this.send({ type: replace ? 'replace' : 'cancel' });
    this.io.update(this);
  }

  cancel() {
    if (this.ended) return;
    if (this.state === 'starting' || this.state === 'asking' || !this.socket || this.socket.readyState !== 1) {
      this.send({ type: 'cancel' });
      this.end('cancelled', '');
      return;
    }
    // The service answers with the end once it has cleaned up.
    this.cancelling = true;
    this.send({ type: 'cancel' });
    this.wake();
    this.text = `${this.arrow()} ${this.name}: cancelling…`;
    this.io.update(this);
  }

  arrow() {
    return this.kind === 'upload' ? '↑' : '↓';
  }

  message(data) {
    if (typeof data !== 'string') return;
    let message;
    try {
      message = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    const number = (v) => (typeof v === 'number' && v >= 0 ? v : 0);
    switch (message.type) {
      case 'exists':
        this.state = 'asking';
        this.target = String(message.path || '');
        this.text = `${this.target} exists. Replace it?`;
        this.io.update(this);
        break;
      case 'ready':
        this.target = String(message.path || '');
        this.size = number(message.size);
        this.startedAt = this.io.now();
        if (this.kind === 'upload') {
          this.state = 'sending';
          this.window = number(message.window) || FRAME_BYTES;
          this.refresh();
          this.pump();
        } else {
          this.state = 'receiving';
          this.name = String(message.name || this.name);
          this.refresh();
          this.io.startDownload(this.io.downloadURL(String(message.ticket || '')), this.name);
        }
        break;
      case 'progress':
        this.bytes = number(message.bytes);
        this.received = Math.max(this.received, number(message.received));
        this.wake();
        this.refresh();
        break;
      case 'end':
        this.bytes = number(message.bytes);
        if (message.path) this.target = String(message.path);
        this.end(String(message.outcome || 'failed'), typeof message.error === 'string' ? message.error : '');
        break;
      default:
        break;
    }
  }

  refresh() {
    if (this.ended || this.cancelling) return;
    this.text = progressText({
      arrow: this.arrow(),
      name: this.name,
      bytes: this.bytes,
      size: this.size,
      elapsedMs: this.io.now() - this.startedAt,
    });
    this.io.update(this);
  }

  wake() {
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) waiting();
  }

  // Sends the file within the window: the service says how much it has taken.
  async pump() {
    const file = this.file;
    while (this.state === 'sending' && !this.cancelling && this.sent < this.size) {
      if (this.sent - this.received >= this.window) {
        await new Promise((resolve) => {
          this.waiting = resolve;
        });
        continue;
      }
      const end = Math.min(this.size, this.sent + FRAME_BYTES);
      let chunk;
      try {
        chunk = await file.slice(this.sent, end).arrayBuffer();
      } catch (e) {
        this.send({ type: 'cancel' });
        this.end('failed', 'the browser could not read the file');
        return;
      }
      if (this.state !== 'sending' || this.cancelling) return;
      try {
        this.socket.send(chunk);
      } catch (e) {
        return;  // the close event follows
      }
      this.sent = end;
    }
  }

  end(outcome, error) {
    if (this.ended) return;
    this.state = 'ended';
    this.outcome = outcome;
    this.error = error;
    this.wake();
    const where = this.target || this.path;
    if (outcome === 'ok') {
      this.text =
        this.kind === 'upload'
          ? `✓ uploaded ${this.name} (${formatBytes(this.bytes)}) to ${where}`
          : `✓ downloaded ${where} (${formatBytes(this.bytes)})`;
    } else if (outcome === 'cancelled') {
      this.text = `✗ ${this.name}: ${error || TEXTS.cancelled}`;
    } else {
      this.text = `✗ ${this.name}: ${error || 'failed'}`;
    }
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      try {
        socket.close();
      } catch (e) {
        // Already closed.
      }
    }
    this.io.update(this);
  }
}
