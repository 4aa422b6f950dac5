import test from 'node:test';
import assert from 'node:assert/strict';
import {
  Transfer,
  FRAME_BYTES,
  cwdFromOsc7,
  filesURLFrom,
  formatBytes,
  progressText,
} from '../../../src/web/page/transfer.js';
import { routeKey } from '../../../src/web/page/boot.js';

// A stand-in WebSocket: the test opens it and answers for the service.
class FakeSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.text = [];
    this.binary = [];
    this.listeners = {};
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  emit(type, event = {}) {
    for (const fn of this.listeners[type] || []) fn(event);
  }
  open() {
    this.readyState = 1;
    this.emit('open');
  }
  receive(message) {
    this.emit('message', { data: JSON.stringify(message) });
  }
  send(data) {
    if (typeof data === 'string') this.text.push(JSON.parse(data));
    else this.binary.push(data.byteLength);
  }
  close() {
    this.readyState = 3;
    this.closedByPage = true;
  }
}

// A file of `size` bytes as the browser gives it.
function fakeFile(name, size) {
  return {
    name,
    size,
    slice: (start, end) => ({ arrayBuffer: async () => new ArrayBuffer(end - start) }),
  };
}

function setup({ key = 'k1' } = {}) {
  const sockets = [];
  const downloads = [];
  const io = {
    openSocket: (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
    filesURL: () => (key ? `ws://panel/tesslin/files?key=${key}` : ''),
    downloadURL: (ticket) => `http://panel/tesslin/files?ticket=${ticket}`,
    startDownload: (url, name) => downloads.push([url, name]),
    update: () => {},
    now: () => 0,
  };
  return { io, sockets, downloads };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('OSC 7 reports give the shell directory, percent-decoded; anything else gives none', () => {
  const cases = [
    ['file://host/home/u/my%20dir', '/home/u/my dir'],
    ['file:///tmp', '/tmp'],
    ['file://h/%C3%BCber', '/über'],
    ['http://host/x', ''],
    ['file://host', ''],
    ['file://host/%E0%A4', ''],
  ];
  for (const [report, want] of cases) assert.equal(cwdFromOsc7(report), want, report);
});

test('the files endpoint sits beside the WebSocket that attached, with its session id', () => {
  assert.equal(
    filesURLFrom('wss://panel.example/tesslin/ws?token=t&sid=s1', 'key', 'k/1', 's1'),
    'wss://panel.example/tesslin/files?key=k%2F1&route=' + routeKey('s1'),
  );
  assert.equal(filesURLFrom('ws://t.example:8080/ws?token=t', 'ticket', 'x', ''), 'ws://t.example:8080/files?ticket=x');
  assert.equal(filesURLFrom('wss://p/tesslin/ws', 'ticket', 'x', 's', 'http'), 'https://p/tesslin/files?ticket=x&route=' + routeKey('s'));
});

test('the progress line names the file, bytes, percent, rate and time left', () => {
  assert.equal(formatBytes(0), '0 B');
  assert.equal(formatBytes(1536), '1.5 KiB');
  assert.equal(
    progressText({ arrow: '↑', name: 'a.tgz', bytes: 50 << 20, size: 100 << 20, elapsedMs: 5000 }),
    '↑ a.tgz · 50 MiB of 100 MiB · 50% · 10 MiB/s · 5 s left',
  );
  assert.equal(progressText({ arrow: '↓', name: 'e', bytes: 0, size: 0, elapsedMs: 0 }), '↓ e · 0 B of 0 B · 0%');
});

test('an upload sends no more than the window ahead of what the service took, then ends with its line', async () => {
  const { io, sockets } = setup();
  const upload = new Transfer(io, 'upload', { file: fakeFile('site.tgz', 10 * FRAME_BYTES), dir: '/srv', dirLabel: '/srv' });
  upload.start();
  const socket = sockets[0];
  socket.open();
  assert.deepEqual(socket.text[0], { type: 'upload', name: 'site.tgz', size: 10 * FRAME_BYTES, dir: '/srv' });
  socket.receive({ type: 'ready', path: '/srv/site.tgz', size: 10 * FRAME_BYTES, window: 3 * FRAME_BYTES });
  for (let i = 0; i < 10; i++) await settle();
  assert.equal(socket.binary.length, 3, 'the window is full');
  socket.receive({ type: 'progress', bytes: FRAME_BYTES, received: 2 * FRAME_BYTES });
  for (let i = 0; i < 10; i++) await settle();
  assert.equal(socket.binary.length, 5);
  socket.receive({ type: 'progress', bytes: 10 * FRAME_BYTES, received: 10 * FRAME_BYTES });
  for (let i = 0; i < 20; i++) await settle();
  assert.equal(socket.binary.length, 10);
  socket.receive({ type: 'end', outcome: 'ok', bytes: 10 * FRAME_BYTES, path: '/srv/site.tgz' });
  assert.equal(upload.outcome, 'ok');
  assert.equal(upload.text, '✓ uploaded site.tgz (1.3 MiB) to /srv/site.tgz');
  assert.ok(socket.closedByPage);
});

test('an existing file is replaced only after the person says so', () => {
  const { io, sockets } = setup();
  for (const replace of [true, false]) {
    const upload = new Transfer(io, 'upload', { file: fakeFile('a.txt', 3), dirLabel: 'home' });
    upload.start();
    const socket = sockets.at(-1);
    socket.open();
    socket.receive({ type: 'exists', path: '/home/u/a.txt' });
    assert.equal(upload.state, 'asking');
    assert.equal(socket.text.length, 1, 'nothing is sent before the answer');
    upload.answer(replace);
    assert.deepEqual(socket.text[1], { type: replace ? 'replace' : 'cancel' });
  }
});

test('cancel asks the service and the end it sends says what happened', () => {
  const { io, sockets } = setup();
  const upload = new Transfer(io, 'upload', { file: fakeFile('big.iso', 100 * FRAME_BYTES) });
  upload.start();
  const socket = sockets[0];
  socket.open();
  socket.receive({ type: 'ready', path: '/h/big.iso', size: 100 * FRAME_BYTES, window: FRAME_BYTES });
  upload.cancel();
  assert.deepEqual(socket.text.at(-1), { type: 'cancel' });
  assert.equal(upload.ended, false);
  socket.receive({ type: 'end', outcome: 'cancelled', bytes: 4096, path: '/h/big.iso' });
  assert.equal(upload.outcome, 'cancelled');
  assert.equal(upload.text, '✗ big.iso: cancelled');
});

test('a download is fetched by the browser at its ticket; a blocked one says so plainly', () => {
  const { io, sockets, downloads } = setup();
  const download = new Transfer(io, 'download', { path: 'logs/app.log', dir: '/var/www', dirLabel: '/var/www' });
  download.start();
  sockets[0].open();
  assert.deepEqual(sockets[0].text[0], { type: 'download', path: 'logs/app.log', dir: '/var/www' });
  sockets[0].receive({ type: 'ready', path: '/var/www/logs/app.log', name: 'app.log', size: 10, ticket: 'T1' });
  assert.deepEqual(downloads, [['http://panel/tesslin/files?ticket=T1', 'app.log']]);
  const blocked =
    'the browser did not start the download: the panel\'s frame blocks downloads (its sandbox needs allow-downloads)';
  sockets[0].receive({ type: 'end', outcome: 'failed', bytes: 0, error: blocked });
  assert.equal(download.text, `✗ app.log: ${blocked}`);
});

test('without a key, or when the socket closes early, the transfer ends with a reason', () => {
  const noKey = setup({ key: '' });
  const first = new Transfer(noKey.io, 'upload', { file: fakeFile('x', 1) });
  first.start();
  assert.equal(first.outcome, 'failed');
  assert.match(first.text, /not attached/);

  const { io, sockets } = setup();
  const second = new Transfer(io, 'download', { path: 'x' });
  second.start();
  sockets[0].emit('close');
  assert.equal(second.outcome, 'failed');
  assert.match(second.text, /connection for the transfer was lost/);
});
