import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, tick } from './page.mjs';

const SID = 'panel-session-0001';
const RETRY_FAILED =
  '\n[velmora] terminal tunnel failed after retry — if this keeps happening, close and reopen the terminal window to refresh the session token\n';

function promptPage(options) {
  const page = loadPage(options);
  page.load();
  return page;
}

function submit(page, text) {
  page.type(text);
  page.key('Enter');
}

test('probe, password, connect, output and a remote close', async () => {
  const page = promptPage({ framed: true, url: `https://terminal.test/launch?token=abc#sid=${SID}&fresh=1` });
  assert.equal(page.sockets.length, 0, 'a fresh session is not attached');
  submit(page, '  ssh root@203.0.113.5 ');
  assert.equal(page.get('inputMode'), 'connecting');
  assert.ok(page.text().endsWith('[velmora] connecting...  (Ctrl+C to cancel)'));
  const ws = page.lastSocket();
  // The session id rides along so that a load balancer can keep the session's instance.
  assert.equal(ws.url, `wss://terminal.test/tesslin/ws?token=tok.en-1&sid=${SID}`);
  ws.open();
  assert.deepEqual(ws.sent, [{ type: 'probe', command: 'ssh root@203.0.113.5', sessionId: SID }]);
  assert.deepEqual(Object.keys(ws.sent[0]), ['type', 'command', 'sessionId']);

  ws.receive({ type: 'probe-ok' });
  assert.equal(page.get('inputMode'), 'password');
  page.type('s3cret');
  assert.ok(page.text().endsWith('Password: ****** '));
  page.key('Enter');
  assert.equal(page.get('inputMode'), 'connecting');
  assert.deepEqual(ws.sent[1], {
    type: 'connect',
    sessionId: SID,
    command: 'ssh root@203.0.113.5',
    password: 's3cret',
    cols: 119,
    rows: 32,
  });
  assert.deepEqual(Object.keys(ws.sent[1]), ['type', 'sessionId', 'command', 'password', 'cols', 'rows']);
  assert.ok(page.get('screen').endsWith('Password: ******\n'));

  ws.receive({ type: 'connected', sessionId: SID });
  assert.equal(page.get('connected'), true);
  assert.equal(page.get('inputMode'), 'connected');
  assert.equal(page.location.hash, `#sid=${SID}`);
  assert.deepEqual(page.posted.map((p) => p.message), [{ type: 'velmora-tesslin-live', live: true }]);

  ws.receive({ type: 'output', data: 'Welcome\r\n$ ' });
  ws.receive({ type: 'output', data: 42 });
  ws.receive('not json');
  ws.receive({ data: 'no type' });
  assert.equal(page.get('viewport[0]'), 'Welcome');
  assert.equal(page.get('viewport[1]'), '$ ');

  page.key('l');
  assert.deepEqual(ws.sent[2], { type: 'input', data: 'l' });

  page.resize(1600, 900);
  assert.deepEqual(ws.sent[3], { type: 'resize', cols: 187, rows: 48 });
  assert.equal(page.get('viewport.length'), 48);

  ws.serverClose(1000);
  assert.equal(page.get('connected'), false);
  assert.equal(page.get('inputMode'), 'command');
  assert.equal(page.get('socket'), null);
  // The remote screen moves into the log above the prompt.
  assert.ok(page.get('screen').endsWith('Welcome\n$ \n[velmora] session closed\n'), page.get('screen'));
  assert.ok(page.text().endsWith('[velmora] session closed\nroot@velmora:~#  '));
  // A session that ended remotely sends no live-false signal.
  assert.equal(page.posted.length, 1);

  page.resize(800, 600);
  assert.equal(ws.sent.length, 4, 'no resize after the session ended');
});

test('an error message is shown and the page returns to the prompt', async () => {
  const page = promptPage();
  submit(page, 'ssh root@10.0.0.1');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'error', error: 'ssh target is not allowed' });
  assert.equal(page.get('inputMode'), 'command');
  assert.equal(page.get('connectInFlight'), false);
  assert.equal(ws.closedByPage, true);
  assert.ok(page.get('screen').endsWith('root@velmora:~# ssh root@10.0.0.1\nssh target is not allowed\n'));
  await tick();
  // The late close of the socket the page closed changes nothing.
  assert.equal(page.sockets.length, 1);
  assert.ok(page.get('screen').endsWith('ssh target is not allowed\n'));
});

test('a socket closing before authentication is reported', () => {
  const page = promptPage();
  submit(page, 'ssh root@host');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'probe-ok' });
  ws.serverClose(1006);
  assert.ok(page.get('screen').endsWith('\n[velmora] connection closed before authentication\n'));
  assert.equal(page.get('inputMode'), 'command');
});

test('a password sent after the socket went away asks for a retry', () => {
  const page = promptPage();
  submit(page, 'ssh root@host');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'probe-ok' });
  ws.readyState = 3;
  page.type('pw');
  page.key('Enter');
  assert.ok(page.get('screen').endsWith('Password: **\n[velmora] terminal tunnel is not ready, retry command\n'));
  assert.equal(page.get('inputMode'), 'command');
});

test('Ctrl+C while connecting cancels quietly', async () => {
  const page = promptPage({ framed: true });
  submit(page, 'ssh root@host');
  const ws = page.lastSocket();
  page.type('x');
  page.key('c', { ctrl: true });
  assert.equal(ws.closedByPage, true);
  assert.equal(page.get('inputMode'), 'command');
  assert.equal(page.get('intentionalDisconnect'), true);
  assert.ok(page.get('screen').endsWith('ssh root@host\n^C\n'));
  assert.deepEqual(page.posted.map((p) => p.message.live), [false]);
  await tick();
  ws.dispatch('error', {});
  assert.ok(page.get('screen').endsWith('^C\n'));
  assert.equal(page.sockets.length, 1);
});

test('a probe socket left open at the prompt does not wipe a later line', () => {
  const page = promptPage();
  submit(page, 'ssh root@host');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'probe-ok' });
  page.key('c', { ctrl: true });
  assert.equal(ws.closedByPage, false);
  page.type('ssh ne');
  ws.serverClose(1000);
  assert.equal(page.get('commandBuffer'), 'ssh ne');
  assert.equal(page.get('socket'), null);
  // A new command still works.
  page.type('w@h');
  page.key('Enter');
  assert.equal(page.sockets.length, 2);
  assert.equal(page.get('inputMode'), 'connecting');
});

test('the second endpoint is tried when the first fails', () => {
  const page = promptPage({ url: 'https://terminal.test/launch?token=abc', fallback: ' ws://127.0.0.1:8090/ws ' });
  const sid = '&sid=' + encodeURIComponent(page.get('TERMINAL_SESSION_ID'));
  assert.deepEqual(page.call('wsURLs'), [
    'wss://terminal.test/tesslin/ws?token=tok.en-1' + sid,
    'wss://127.0.0.1:8090/ws?token=tok.en-1' + sid,
  ]);
  submit(page, 'ssh root@host');
  page.lastSocket().fail();
  assert.ok(page.get('screen').endsWith('[velmora] connection error\n[velmora] retrying tunnel...\n'));
  assert.equal(page.sockets.length, 2);
  const second = page.lastSocket();
  assert.equal(second.url, 'wss://127.0.0.1:8090/ws?token=tok.en-1' + sid);
  second.open();
  assert.deepEqual(second.sent, [{ type: 'probe', command: 'ssh root@host', sessionId: page.get('TERMINAL_SESSION_ID') }]);
  second.receive({ type: 'probe-ok' });
  assert.equal(page.get('inputMode'), 'password');
});

test('a WebSocket constructor that throws counts as a failed endpoint', () => {
  const page = promptPage({ fallback: 'ws://127.0.0.1:8090/ws' });
  const RealWebSocket = page.context.WebSocket;
  page.context.WebSocket = class extends RealWebSocket {
    constructor(url) {
      if (url.includes('/tesslin/ws')) throw new Error('blocked');
      super(url);
    }
  };
  submit(page, 'ssh root@host');
  assert.equal(page.sockets.length, 1);
  const sid = '&sid=' + encodeURIComponent(page.get('TERMINAL_SESSION_ID'));
  assert.equal(page.lastSocket().url, 'wss://127.0.0.1:8090/ws?token=tok.en-1' + sid);
  assert.ok(page.get('screen').endsWith('[velmora] retrying tunnel...\n'));
});

test('the WebSocket URL list', async (t) => {
  const cases = [
    { url: 'http://p.test:8080/x', fallback: '', want: ['ws://p.test:8080/tesslin/ws?token=t%2B%2F%3D'] },
    {
      url: 'http://p.test/x',
      fallback: 'ws://p.test:9000/ws',
      want: ['ws://p.test/tesslin/ws?token=t%2B%2F%3D', 'ws://p.test:9000/ws?token=t%2B%2F%3D'],
    },
    { url: 'https://p.test/x', fallback: 'relative/path', want: ['wss://p.test/tesslin/ws?token=t%2B%2F%3D'] },
    { url: 'https://p.test/x', fallback: 'wss://p.test/tesslin/ws', want: ['wss://p.test/tesslin/ws?token=t%2B%2F%3D'] },
    { url: 'https://p.test/x', fallback: '   ', want: ['wss://p.test/tesslin/ws?token=t%2B%2F%3D'] },
  ];
  for (const c of cases) {
    await t.test(`${c.url} ${c.fallback}`, () => {
      const page = loadPage({ url: c.url, fallback: c.fallback, token: 't+/=' });
      const sid = '&sid=' + encodeURIComponent(page.get('TERMINAL_SESSION_ID'));
      assert.deepEqual(
        page.call('wsURLs'),
        c.want.map((url) => url + sid),
      );
    });
  }
});

test('an expired token reloads once, and a second failure gives up', () => {
  const first = promptPage({ url: 'https://terminal.test/launch?token=old' });
  submit(first, 'ssh root@host');
  first.lastSocket().serverClose(1006);
  assert.equal(first.sockets.length, 1);
  assert.equal(first.replaced.length, 1);
  const reloadURL = new URL(first.replaced[0]);
  assert.equal(reloadURL.searchParams.get('rt'), '1');
  assert.match(reloadURL.searchParams.get('rtc'), /^\d{10,}$/);
  assert.equal(reloadURL.searchParams.get('token'), 'old');
  assert.equal(reloadURL.hash, '');
  assert.equal(first.get('BOOT_PARAMS.rt'), true);

  // The page after the reload carries rt in its query string.
  const second = promptPage({ url: reloadURL.href });
  submit(second, 'ssh root@host');
  second.lastSocket().serverClose(1006);
  assert.deepEqual(second.replaced, []);
  assert.equal(second.reloads, 0);
  assert.ok(second.get('screen').endsWith(RETRY_FAILED));
  assert.equal(second.get('inputMode'), 'command');
  assert.equal(second.get('connectInFlight'), false);
});

test('the reload keeps the session id and the fresh marker in the fragment', () => {
  const page = promptPage({ url: `https://terminal.test/launch?token=old#sid=${SID}&fresh=1` });
  submit(page, 'ssh root@host');
  page.lastSocket().serverClose(1006);
  assert.equal(new URL(page.replaced[0]).hash, `#sid=${SID}&fresh=1`);
});

test('after connecting, a later token expiry may reload once more', () => {
  const page = promptPage({ url: `https://terminal.test/launch?token=t&rt=1&rtc=5#sid=${SID}&rt=1` });
  assert.equal(page.sockets.length, 1, 'the session id triggers an attach');
  const ws = page.lastSocket();
  ws.open();
  assert.deepEqual(ws.sent, [{ type: 'attach', sessionId: SID }]);
  ws.receive({ type: 'connected', sessionId: SID });
  assert.equal(page.location.hash, `#sid=${SID}`);
  ws.serverClose(1000);
  submit(page, 'ssh root@host');
  page.lastSocket().serverClose(1006);
  assert.equal(page.replaced.length, 1);
});

test('re-attach on load shows the replay', () => {
  const page = promptPage({ framed: true, url: `https://terminal.test/launch?token=t#sid=${SID}` });
  assert.equal(page.get('inputMode'), 'connecting');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'connected', sessionId: SID });
  ws.receive({ type: 'output', data: 'replayed\r\n$ ' });
  assert.equal(page.text().split('\n')[0], 'replayed');
  assert.deepEqual(page.posted.map((p) => p.message.live), [true]);
});

test('an attach to a session that is gone says so', () => {
  const page = promptPage({ framed: true, url: `https://terminal.test/launch?token=t&rt=1#sid=${SID}` });
  page.set('screen', 'old text\n');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'error', error: 'Terminal session not found' });
  assert.equal(page.get('screen'), '[velmora] previous SSH session expired\n');
  assert.equal(page.get('BOOT_PARAMS.rt'), false);
  assert.equal(page.get('inputMode'), 'command');
  assert.deepEqual(page.posted.map((p) => p.message.live), [false]);
});

test('an attach whose endpoints all fail after the reload says the session expired', () => {
  const page = promptPage({ framed: true, url: `https://terminal.test/launch?token=t&rt=1#sid=${SID}` });
  page.lastSocket().fail();
  assert.equal(page.get('screen'), '[velmora] previous SSH session expired\n');
  assert.deepEqual(page.replaced, []);
  assert.deepEqual(page.posted.map((p) => p.message.live), [false]);
});

test('the parent closing the terminal disconnects the session', () => {
  const page = promptPage({ framed: true, url: `https://terminal.test/launch?token=t#sid=${SID}` });
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'connected', sessionId: SID });
  ws.receive({ type: 'output', data: '$ ' });
  page.postFromParent({ type: 'velmora-tesslin-close' });
  assert.deepEqual(ws.sent.at(-1), { type: 'disconnect', sessionId: SID });
  assert.equal(ws.closedByPage, true);
  assert.equal(page.get('connected'), false);
  assert.equal(page.get('inputMode'), 'command');
  assert.deepEqual(page.posted.map((p) => p.message.live), [true, false]);
});
