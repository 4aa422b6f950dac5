import test from 'node:test';
import assert from 'node:assert/strict';
import { Connection, NOTICES } from '../../../src/web/page/connection.js';

// A stand-in WebSocket: the test opens, answers and closes it.
class FakeSocket {
  constructor(url, fail) {
    if (fail) throw new Error('refused');
    this.url = url;
    this.readyState = 0;
    this.sent = [];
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
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
    this.closedByPage = true;
  }
  drop() {
    this.readyState = 3;
    this.emit('close');
  }
}

// A connection with recorded side effects.
function setup({ params = {}, urls = ['ws://a/tesslin/ws?token=t', 'ws://b/ws?token=t'], throwing = [] } = {}) {
  const log = [];
  const sockets = [];
  const io = {
    params: { sid: '', rt: false, fresh: false, ...params },
    sessionId: 'session-0001',
    urls: () => urls,
    openSocket: (url) => {
      const socket = new FakeSocket(url, throwing.includes(url));
      sockets.push(socket);
      return socket;
    },
    size: () => ({ cols: 100, rows: 30 }),
    state: (s) => log.push(['state', s]),
    offered: (offer) => log.push(['offered', offer]),
    round: (round) => log.push(['round', round]),
    notice: (text) => log.push(['notice', text]),
    attached: () => log.push(['attached']),
    output: (data) => log.push(['output', data]),
    closed: (text) => log.push(['closed', text]),
    expired: () => log.push(['expired']),
    live: (value) => log.push(['live', value]),
    saveParams: () => log.push(['save', { ...io.params }]),
    reload: () => log.push(['reload']),
  };
  const connection = new Connection(io);
  return { connection, io, log, sockets, last: () => sockets[sockets.length - 1] };
}

function connectThrough(s) {
  s.connection.probe('ssh root@h');
  s.last().open();
  s.last().receive({ type: 'probe-ok' });
  s.connection.password('pw');
  s.last().receive({ type: 'connected', sessionId: 'session-0001' });
}

test('probe, password, connect, output, input, resize and a remote close', () => {
  const s = setup({ params: { sid: 'session-0001', fresh: true } });
  s.connection.probe('ssh root@h');
  assert.equal(s.connection.state, 'probing');
  const ws = s.last();
  assert.equal(ws.url, 'ws://a/tesslin/ws?token=t');
  ws.open();
  assert.deepEqual(ws.sent, [{ type: 'probe', command: 'ssh root@h', sessionId: 'session-0001' }]);
  ws.receive({ type: 'probe-ok' });
  assert.equal(s.connection.state, 'password');
  s.connection.password('s3cret');
  assert.equal(s.connection.state, 'connecting');
  assert.deepEqual(ws.sent[1], {
    type: 'connect', sessionId: 'session-0001', command: 'ssh root@h', password: 's3cret', cols: 100, rows: 30,
  });
  // Output before the session is attached is not shown.
  ws.receive({ type: 'output', data: 'early' });
  ws.receive({ type: 'connected', sessionId: 'session-0001' });
  assert.ok(s.connection.connected);
  ws.receive({ type: 'output', data: '$ ' });
  ws.receive({ type: 'output', data: 5 });
  s.connection.input('ls\r');
  s.connection.resize(120, 40);
  assert.deepEqual(ws.sent.slice(2), [{ type: 'input', data: 'ls\r' }, { type: 'resize', cols: 120, rows: 40 }]);
  ws.drop();
  assert.equal(s.connection.state, 'command');
  assert.deepEqual(s.log, [
    ['state', 'probing'],
    ['offered', { methods: [], banner: '', newHostKey: '', passkeys: [] }],
    ['state', 'password'],
    ['state', 'connecting'],
    ['save', { sid: 'session-0001', rt: false, fresh: false }],
    ['attached'],
    ['state', 'connected'],
    ['live', true],
    ['output', '$ '],
    ['closed', NOTICES.sessionClosed],
    ['state', 'command'],
  ]);
  // Back at the prompt nothing is sent.
  s.connection.input('x');
  assert.equal(ws.sent.length, 4);
});

test('refusals and early ends before a session, each back to the prompt', async (t) => {
  const cases = [
    {
      name: 'an error message is shown',
      run: (s) => {
        s.connection.probe('ssh root@h');
        s.last().open();
        s.last().receive({ type: 'error', error: 'ssh target unreachable: refused' });
      },
      notices: ['ssh target unreachable: refused'],
    },
    {
      name: 'a socket closing at the password line',
      run: (s) => {
        s.connection.probe('ssh root@h');
        s.last().open();
        s.last().receive({ type: 'probe-ok' });
        s.last().drop();
      },
      notices: [NOTICES.closedBeforeAuth],
    },
    {
      name: 'a password after the socket went away',
      run: (s) => {
        s.connection.probe('ssh root@h');
        s.last().open();
        s.last().receive({ type: 'probe-ok' });
        s.last().readyState = 3;
        s.connection.password('pw');
      },
      notices: [NOTICES.notReady],
    },
    {
      name: 'Ctrl+C while connecting closes the socket quietly',
      run: (s) => {
        s.connection.probe('ssh root@h');
        s.last().open();
        s.connection.cancel();
        assert.ok(s.last().closedByPage);
        // Its late close and error events change nothing.
        s.last().emit('error');
        s.last().emit('close');
      },
      notices: [],
      live: [false],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const s = setup();
      c.run(s);
      assert.equal(s.connection.state, 'command');
      assert.deepEqual(s.log.filter((e) => e[0] === 'notice').map((e) => e[1]), c.notices);
      assert.deepEqual(s.log.filter((e) => e[0] === 'live').map((e) => e[1]), c.live || []);
      assert.equal(s.sockets.length, 1);
    });
  }
});

test('a failing endpoint moves on to the next, a throwing constructor too', () => {
  const s = setup({ throwing: ['ws://a/tesslin/ws?token=t'] });
  s.connection.probe('ssh root@h');
  assert.deepEqual(s.sockets.length, 1);
  assert.equal(s.last().url, 'ws://b/ws?token=t');
  assert.deepEqual(s.log.filter((e) => e[0] === 'notice'), [['notice', NOTICES.retrying]]);

  const s2 = setup();
  s2.connection.probe('ssh root@h');
  s2.last().emit('error');
  s2.last().drop();
  assert.equal(s2.last().url, 'ws://b/ws?token=t');
  s2.last().open();
  assert.equal(s2.last().sent[0].type, 'probe');
  assert.deepEqual(s2.log.filter((e) => e[0] === 'notice').map((e) => e[1]), [NOTICES.connectionError, NOTICES.retrying]);
});

test('when every endpoint fails the page reloads once, and a second failure gives up', () => {
  const s = setup();
  s.connection.probe('ssh root@h');
  s.last().drop();
  s.last().drop();
  assert.deepEqual(s.log.at(-1), ['reload']);
  assert.equal(s.io.params.rt, true);

  const after = setup({ params: { rt: true } });
  after.connection.probe('ssh root@h');
  after.last().drop();
  after.last().drop();
  assert.equal(after.connection.state, 'command');
  assert.deepEqual(after.log.slice(-2), [['notice', NOTICES.tunnelFailed], ['state', 'command']]);
  assert.ok(!after.log.some((e) => e[0] === 'reload'));
});

test('a connected session clears rt, so a later expiry may reload once more', () => {
  const s = setup({ params: { rt: true, sid: 'session-0001' } });
  connectThrough(s);
  assert.equal(s.io.params.rt, false);
  s.last().drop();
  s.connection.probe('ssh root@h');
  s.last().drop();
  s.last().drop();
  assert.deepEqual(s.log.at(-1), ['reload']);
});

test('re-attach: only with a session id and without fresh, and the replay follows', () => {
  assert.equal(setup().connection.attach(), false);
  assert.equal(setup({ params: { sid: 'session-0001', fresh: true } }).connection.attach(), false);
  const s = setup({ params: { sid: 'session-0001' } });
  assert.equal(s.connection.attach(), true);
  assert.equal(s.connection.state, 'attaching');
  s.last().open();
  assert.deepEqual(s.last().sent, [{ type: 'attach', sessionId: 'session-0001' }]);
  s.last().receive({ type: 'connected', sessionId: 'session-0001' });
  s.last().receive({ type: 'output', data: 'replayed' });
  assert.deepEqual(s.log.slice(-4), [['attached'], ['state', 'connected'], ['live', true], ['output', 'replayed']]);
});

test('an attach to a session that is gone, or whose endpoints all fail after the reload, says it expired', () => {
  const gone = setup({ params: { sid: 'session-0001', rt: true } });
  gone.connection.attach();
  gone.last().open();
  gone.last().receive({ type: 'error', error: 'Terminal session not found' });
  assert.equal(gone.io.params.rt, false);
  assert.deepEqual(gone.log.slice(-3), [['live', false], ['expired'], ['state', 'command']]);

  const failing = setup({ params: { sid: 'session-0001', rt: true } });
  failing.connection.attach();
  failing.last().drop();
  failing.last().drop();
  assert.deepEqual(failing.log.slice(-3), [['live', false], ['expired'], ['state', 'command']]);
});

test("the panel's close message disconnects the session", () => {
  const s = setup();
  connectThrough(s);
  const ws = s.last();
  s.connection.disconnect();
  assert.deepEqual(ws.sent.at(-1), { type: 'disconnect', sessionId: 'session-0001' });
  assert.ok(ws.closedByPage);
  ws.emit('close');
  assert.equal(s.connection.state, 'command');
  assert.deepEqual(s.log.slice(-3), [['live', false], ['closed', ''], ['state', 'command']]);
});

test('messages that are not for the current state, or not the protocol, are ignored', () => {
  const s = setup();
  s.connection.probe('ssh root@h');
  const ws = s.last();
  ws.open();
  for (const data of ['not json', 'null', '"x"', '{"type":5}', '{"type":"connected"}', '{"type":"unknown"}']) {
    ws.emit('message', { data });
  }
  assert.equal(s.connection.state, 'probing');
  // A second probe while one runs is ignored.
  s.connection.probe('ssh other@h');
  assert.equal(s.sockets.length, 1);
});

// The server is told each size it does not have yet: the size sent with connect
// counts, a size the page returns to after a change goes again, and a re-attached
// session (whose size the page cannot know) always gets the first one.
test('resize sends exactly the sizes the server does not have', () => {
  const s = setup();
  connectThrough(s);
  const resizes = () => s.last().sent.filter((m) => m.type === 'resize').map((m) => [m.cols, m.rows]);
  s.connection.resize(100, 30);
  assert.deepEqual(resizes(), [], 'the size of the connect message');
  s.connection.resize(70, 30);
  s.connection.resize(70, 30);
  s.connection.resize(100, 30);
  assert.deepEqual(resizes(), [[70, 30], [100, 30]]);

  const again = setup({ params: { sid: 'session-0001' } });
  assert.ok(again.connection.attach());
  again.last().open();
  again.last().receive({ type: 'connected', sessionId: 'session-0001' });
  again.connection.resize(100, 30);
  again.connection.resize(100, 30);
  assert.deepEqual(again.last().sent.filter((m) => m.type === 'resize'), [{ type: 'resize', cols: 100, rows: 30 }]);
});

test('a login round: prompts to the page, one answer per prompt back, then connected', () => {
  const s = setup();
  s.connection.probe('ssh root@h');
  const ws = s.last();
  ws.open();
  ws.receive({ type: 'probe-ok', methods: ['password', 'keyboard-interactive', 7], banner: 'Legal notice', newHostKey: 'k' });
  assert.deepEqual(s.log[1], [
    'offered',
    { methods: ['password', 'keyboard-interactive'], banner: 'Legal notice', newHostKey: 'k', passkeys: [] },
  ]);
  s.connection.password('pw');
  // A round with only texts is shown and needs no answer.
  ws.receive({ type: 'prompts', instruction: 'Your password has expired.', prompts: [] });
  assert.equal(s.connection.state, 'connecting');
  ws.receive({ type: 'prompts', name: 'n', prompts: [{ text: 'New password: ', echo: false }, { text: 'Retype: ', echo: 'yes' }] });
  assert.equal(s.connection.state, 'answering');
  assert.deepEqual(s.log.filter((e) => e[0] === 'round').at(-1), [
    'round',
    { name: 'n', instruction: '', prompts: [{ text: 'New password: ', echo: false }, { text: 'Retype: ', echo: false }] },
  ]);
  s.connection.input('typed');
  s.connection.answer(['a1', 'a2']);
  assert.equal(s.connection.state, 'connecting');
  assert.deepEqual(ws.sent.at(-1), { type: 'answers', answers: ['a1', 'a2'] });
  assert.ok(!ws.sent.some((m) => m.type === 'input'), 'nothing reaches a shell before it is attached');
  ws.receive({ type: 'connected', sessionId: 'session-0001' });
  assert.ok(s.connection.connected);
});

test('a key instead of a password, Ctrl+C at a prompt, and a server that asks for nothing', () => {
  const keyed = setup();
  keyed.connection.probe('ssh root@h');
  keyed.last().open();
  keyed.last().receive({ type: 'probe-ok', methods: ['publickey'] });
  keyed.connection.key('-----BEGIN OPENSSH PRIVATE KEY-----');
  assert.deepEqual(keyed.last().sent.at(-1), {
    type: 'connect', sessionId: 'session-0001', command: 'ssh root@h', privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----',
    cols: 100, rows: 30,
  });
  keyed.last().receive({ type: 'prompts', prompts: [{ text: 'Key passphrase: ' }] });
  assert.equal(keyed.connection.state, 'answering');
  keyed.connection.cancel();
  assert.equal(keyed.connection.state, 'command');
  assert.ok(keyed.last().closedByPage);
  assert.deepEqual(keyed.log.slice(-2), [['live', false], ['state', 'command']]);

  const open = setup();
  open.connection.probe('ssh root@h');
  open.last().open();
  open.last().receive({ type: 'probe-ok', methods: ['none'] });
  assert.equal(open.connection.state, 'connecting');
  assert.equal(open.last().sent.at(-1).type, 'connect');
  assert.equal(open.last().sent.at(-1).password, '');
});

test('passkeys: probe-ok with passkeys connects at once, a touch is asked, signed or skipped with Ctrl+C', async () => {
  const s = setup();
  let resolveSign;
  const requests = [];
  s.io.passkeySite = () => 'panel.example';
  s.io.passkeySign = (request) => {
    requests.push(request);
    return new Promise((resolve) => {
      resolveSign = resolve;
    });
  };
  s.io.passkeyCancel = () => s.log.push(['cancel']);
  s.connection.probe('ssh root@h');
  const ws = s.last();
  ws.open();
  assert.equal(ws.sent[0].rpId, 'panel.example');
  ws.receive({ type: 'probe-ok', methods: ['publickey', 'password'], passkeys: [{ name: 'laptop' }, 7] });
  assert.deepEqual(s.log.find((e) => e[0] === 'offered')[1].passkeys, ['laptop']);
  // No password line: the connect goes at once, without a secret.
  assert.equal(s.connection.state, 'connecting');
  assert.deepEqual(ws.sent[1], { type: 'connect', sessionId: 'session-0001', command: 'ssh root@h', password: '', cols: 100, rows: 30 });
  ws.receive({ type: 'passkey-sign', name: 'laptop', credentialId: 'AAAA', rpId: 'panel.example', challenge: 'Y2g' });
  assert.equal(s.connection.state, 'passkey');
  assert.equal(requests[0].challenge, 'Y2g');
  resolveSign({ type: 'passkey-signature', credentialId: 'AAAA', authenticatorData: 'x', clientDataJSON: 'y', signature: 'z' });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(s.connection.state, 'connecting');
  assert.deepEqual(ws.sent[2], { type: 'passkey-signature', credentialId: 'AAAA', authenticatorData: 'x', clientDataJSON: 'y', signature: 'z' });
  ws.receive({ type: 'connected', sessionId: 'session-0001' });
  assert.ok(s.connection.connected);

  // Ctrl+C at the touch: the browser's request is aborted and the login goes on, its
  // rounds (a password asked) on the same socket.
  const t = setup();
  t.io.passkeySign = () => new Promise(() => {});
  t.io.passkeyCancel = () => t.log.push(['cancel']);
  t.connection.probe('ssh root@h');
  t.last().open();
  t.last().receive({ type: 'probe-ok', methods: ['publickey', 'password'], passkeys: [{ name: 'laptop' }] });
  t.last().receive({ type: 'passkey-sign', credentialId: 'AAAA', challenge: 'Y2g' });
  t.connection.skipPasskey();
  assert.equal(t.connection.state, 'connecting');
  assert.deepEqual(t.last().sent.at(-1), { type: 'passkey-skip' });
  assert.ok(t.log.some((entry) => entry[0] === 'cancel'));
  t.last().receive({ type: 'prompts', prompts: [{ text: 'Password: ', echo: false }] });
  assert.equal(t.connection.state, 'answering');
  assert.equal(t.sockets.length, 1);

  // A page without passkeys offers no site, and skips a request it cannot sign.
  const u = setup();
  u.connection.probe('ssh root@h');
  u.last().open();
  assert.equal(u.last().sent[0].rpId, undefined);
  u.last().receive({ type: 'probe-ok', methods: ['publickey', 'password'] });
  assert.equal(u.connection.state, 'password');
  u.connection.password('pw');
  u.last().receive({ type: 'passkey-sign', credentialId: 'AAAA', challenge: 'Y2g' });
  assert.deepEqual(u.last().sent.at(-1), { type: 'passkey-skip' });
  assert.equal(u.connection.state, 'connecting');

  // The socket closing at the touch: the login is over, and the browser's request too.
  const v = setup();
  v.io.passkeySign = () => new Promise(() => {});
  v.io.passkeyCancel = () => v.log.push(['cancel']);
  v.connection.probe('ssh root@h');
  v.last().open();
  v.last().receive({ type: 'probe-ok', methods: ['publickey'], passkeys: [{ name: 'laptop' }] });
  v.last().receive({ type: 'passkey-sign', credentialId: 'AAAA', challenge: 'Y2g' });
  v.last().drop();
  assert.equal(v.connection.state, 'command');
  assert.ok(v.log.some((entry) => entry[0] === 'cancel'));
  assert.equal(v.sockets.length, 1, 'no retry in the middle of a login');
});
