import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page.mjs';

const REJECT = 'Only SSH commands are allowed. Try: ssh root@1.2.3.4 or ssh -p 2222 root@1.2.3.4\n';

function promptPage() {
  const page = loadPage();
  page.load();
  return page;
}

function line(page) {
  return [page.get('commandBuffer'), page.get('commandCursorPos')];
}

test('validCommand checks the ssh command loosely', async (t) => {
  const cases = [
    ['ssh root@host', true],
    ['SSH root@host', true],
    ['  ssh root@host  ', true],
    ['ssh root @ host', true],
    ['ssh -p 2222 root@1.2.3.4', true],
    ['ssh-keygen a@b', true],
    ['ssh host', false],
    ['sshx root@host', false],
    ['ssh', false],
    // Blanks around @ are removed first, so this one joins into ssh@host.
    ['ssh @host', true],
    ['ssh root@', false],
    ['echo ssh root@host', false],
    ['', false],
  ];
  const page = loadPage();
  for (const [cmd, want] of cases) {
    await t.test(JSON.stringify(cmd), () => assert.equal(page.call('validCommand', cmd), want));
  }
});

test('Enter on a blank or invalid line writes the prompt line and the reject notice', () => {
  const page = promptPage();
  page.key('Enter');
  assert.equal(page.get('screen'), 'root@velmora:~# \n' + REJECT);
  assert.deepEqual(page.get('commandHistory'), []);
  page.type('ls -la');
  page.key('Enter');
  assert.ok(page.get('screen').endsWith('root@velmora:~# ls -la\n' + REJECT));
  assert.deepEqual(page.get('commandHistory'), ['ls -la']);
  assert.deepEqual(line(page), ['', 0]);
  assert.equal(page.sockets.length, 0);
});

test('clear empties the log', () => {
  const page = promptPage();
  page.type('junk');
  page.key('Enter');
  page.type(' clear ');
  page.key('Enter');
  assert.equal(page.get('screen'), '');
  assert.equal(page.text(), 'root@velmora:~#  ');
});

test('Tab completes an ssh prefix only', async (t) => {
  const cases = [
    ['', 'ssh '],
    ['s', 'ssh '],
    ['SS', 'ssh '],
    ['ssh', 'ssh '],
    ['ssh root', 'ssh root'],
    ['x', 'x'],
  ];
  for (const [typed, want] of cases) {
    await t.test(JSON.stringify(typed), () => {
      const page = promptPage();
      page.type(typed);
      const event = page.key('Tab');
      assert.deepEqual(line(page), [want, want === typed ? typed.length : 4]);
      assert.equal(event.defaultPrevented, true);
    });
  }
});

test('line editing moves the cursor and deletes around it', () => {
  const page = promptPage();
  page.type('ssh rot@h');
  for (let i = 0; i < 4; i++) page.key('ArrowLeft');
  page.type('o');
  assert.deepEqual(line(page), ['ssh root@h', 6]);
  page.key('Home');
  page.key('Delete');
  assert.deepEqual(line(page), ['sh root@h', 0]);
  page.key('Backspace');
  assert.deepEqual(line(page), ['sh root@h', 0]);
  page.key('End');
  page.key('Backspace');
  page.key('ArrowRight');
  assert.deepEqual(line(page), ['sh root@', 8]);
  // Ctrl and Meta combinations are not typed; Alt ones are.
  page.key('a', { ctrl: true });
  page.key('b', { meta: true });
  page.key('c', { alt: true });
  assert.deepEqual(line(page), ['sh root@c', 9]);
});

test('Ctrl+C at the prompt writes ^C and clears the line', () => {
  const page = promptPage();
  page.type('ssh half');
  page.key('C', { ctrl: true });
  assert.equal(page.get('screen'), '^C\n');
  assert.deepEqual(line(page), ['', 0]);
});

test('history browsing restores the draft and stops at the oldest entry', () => {
  const page = promptPage();
  page.key('ArrowUp');
  assert.deepEqual(line(page), ['', 0]);
  for (const cmd of ['one', 'two', 'two', '   ']) {
    page.type(cmd);
    page.key('Enter');
  }
  assert.deepEqual(page.get('commandHistory'), ['one', 'two']);
  page.type('dra');
  page.key('ArrowDown');
  assert.deepEqual(line(page), ['dra', 3]);
  page.key('ArrowUp');
  assert.deepEqual(line(page), ['two', 3]);
  page.key('ArrowUp');
  page.key('ArrowUp');
  page.key('ArrowUp');
  assert.deepEqual(line(page), ['one', 3]);
  page.key('ArrowDown');
  assert.deepEqual(line(page), ['two', 3]);
  page.key('ArrowDown');
  assert.deepEqual(line(page), ['dra', 3]);
  assert.equal(page.get('commandHistoryIndex'), -1);
  assert.equal(page.get('commandHistoryDraft'), '');
  // Editing a shown entry ends browsing: Down then does nothing.
  page.key('ArrowUp');
  page.type('x');
  page.key('ArrowDown');
  assert.deepEqual(line(page), ['twox', 4]);
});

test('the history keeps the newest 200 commands', () => {
  const page = promptPage();
  for (let i = 1; i <= 201; i++) page.call('rememberCommand', `cmd ${i}`);
  const history = page.get('commandHistory');
  assert.equal(history.length, 200);
  assert.equal(history[0], 'cmd 2');
  assert.equal(history[199], 'cmd 201');
});

test('isPrintableKey', () => {
  const page = loadPage();
  const cases = [
    [{ key: 'a' }, true],
    [{ key: ' ' }, true],
    [{ key: 'é', altKey: true }, true],
    [{ key: 'a', ctrlKey: true }, false],
    [{ key: 'a', metaKey: true }, false],
    [{ key: 'Enter' }, false],
    [{ key: 'F1' }, false],
  ];
  for (const [event, want] of cases) assert.equal(page.call('isPrintableKey', event), want, JSON.stringify(event));
});

test('paste at the prompt and in password mode drops line breaks', () => {
  const page = promptPage();
  page.type('ab');
  page.key('ArrowLeft');
  const event = page.paste('X\r\nY\n');
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(line(page), ['aXYb', 3]);
  assert.equal(page.paste('').defaultPrevented, false);
  page.set('inputMode', 'password');
  page.paste('se\ncret');
  assert.equal(page.get('passwordBuffer'), 'secret');
  page.set('inputMode', 'connecting');
  page.paste('ignored');
  assert.equal(page.get('passwordBuffer'), 'secret');
});

test('password keys: typing, Backspace, Enter on empty, Ctrl+C', () => {
  const page = promptPage();
  page.set('inputMode', 'password');
  page.type('pw');
  page.key('Backspace');
  page.type('x');
  assert.equal(page.get('passwordBuffer'), 'px');
  assert.equal(page.text(), 'Password: ** ');
  page.key('c', { ctrl: true });
  assert.equal(page.get('inputMode'), 'command');
  assert.equal(page.get('passwordBuffer'), '');
  assert.equal(page.get('screen'), '^C\n');
  page.set('inputMode', 'password');
  page.key('Enter');
  assert.equal(page.get('screen'), '^C\nPassword: \n' + REJECT);
  assert.equal(page.get('inputMode'), 'command');
});

test('keys while connected are relayed to the remote shell', async (t) => {
  const cases = [
    [['c', { ctrl: true }], '\x03'],
    [['C', { ctrl: true }], '\x03'],
    [['Enter'], '\r'],
    [['Backspace'], '\x7f'],
    [['Delete'], '\x1b[3~'],
    [['ArrowLeft'], '\x1b[D'],
    [['ArrowRight'], '\x1b[C'],
    [['ArrowUp'], '\x1b[A'],
    [['ArrowDown'], '\x1b[B'],
    [['Home'], '\x1b[H'],
    [['End'], '\x1b[F'],
    [['Tab'], '\t'],
    [['q'], 'q'],
    [['ß', { alt: true }], 'ß'],
    [['d', { ctrl: true }], null],
    [['Escape'], null],
    [['F5'], null],
    [['PageUp'], null],
  ];
  const page = await connected();
  const ws = page.lastSocket();
  for (const [[key, mods], want] of cases) {
    await t.test(`${key} ${JSON.stringify(mods || {})}`, () => {
      ws.sent.length = 0;
      const event = page.key(key, mods);
      if (want === null) {
        assert.deepEqual(ws.sent, []);
        assert.equal(event.defaultPrevented, false);
      } else {
        assert.deepEqual(ws.sent, [{ type: 'input', data: want }]);
        assert.equal(event.defaultPrevented, true);
      }
    });
  }
});

test('a paste of two lines while connected is one input with CR line ends', async () => {
  const page = await connected();
  const ws = page.lastSocket();
  ws.sent.length = 0;
  page.paste('ls\nexit\n');
  page.paste('a\r\nb');
  assert.deepEqual(ws.sent, [
    { type: 'input', data: 'ls\rexit\r' },
    { type: 'input', data: 'a\rb' },
  ]);
});

// A page attached to a session through the probe and connect exchange.
async function connected() {
  const page = promptPage();
  page.type('ssh root@host');
  page.key('Enter');
  const ws = page.lastSocket();
  ws.open();
  ws.receive({ type: 'probe-ok' });
  page.type('pw');
  page.key('Enter');
  ws.receive({ type: 'connected', sessionId: 'x' });
  assert.equal(page.get('inputMode'), 'connected');
  return page;
}
