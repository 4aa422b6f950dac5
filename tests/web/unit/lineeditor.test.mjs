import test from 'node:test';
import assert from 'node:assert/strict';
import { LineEditor, PasswordLine, validCommand, splitInput, MAX_HISTORY } from '../../../src/web/page/lineeditor.js';

const UP = '\x1b[A';
const DOWN = '\x1b[B';
const LEFT = '\x1b[D';
const RIGHT = '\x1b[C';

test('validCommand checks the ssh command loosely', () => {
  const cases = [
    ['ssh root@1.2.3.4', true],
    ['  SSH -p 2222 root@host  ', true],
    ['ssh root @ host', true],
    ['ssh', false],
    ['ssh host', false],
    ['sshx root@host', false],
    ['ls root@host', false],
    ['', false],
  ];
  for (const [cmd, want] of cases) assert.equal(validCommand(cmd), want, cmd);
});

test('terminal input is split into keys, sequences and text runs', () => {
  assert.deepEqual(splitInput('ab\x1b[Ac\x1bOD\x7f\r\x1bx\x1b[3~\x1b'), [
    { text: 'ab' }, '\x1b[A', { text: 'c' }, '\x1bOD', '\x7f', '\r', '\x1bx', '\x1b[3~', '\x1b',
  ]);
  assert.deepEqual(splitInput('\x1b[1;5C\x1b[<0;3;4M'), ['\x1b[1;5C', '\x1b[<0;3;4M']);
});

test('editing keys move the cursor and delete around it, in both cursor key modes', () => {
  const editor = new LineEditor();
  const cases = [
    ['ssh', 'ssh', 3],
    [LEFT + LEFT, 'ssh', 1],
    ['X', 'sXsh', 2],
    ['\x7f', 'ssh', 1],
    ['\x1b[3~', 'sh', 1],
    ['\x1b[H', 'sh', 0],
    ['\x7f', 'sh', 0],
    ['\x1bOF', 'sh', 2],
    [RIGHT, 'sh', 2],
    ['\x1bOD\x1b[1~', 'sh', 0],
    ['\x1b[4~', 'sh', 2],
    // Keys the line does not use (F1, Escape, Alt+x, Ctrl+R) change nothing.
    ['\x1bOP\x1bx\x12\x1b', 'sh', 2],
  ];
  for (const [input, buffer, cursor] of cases) {
    assert.deepEqual(editor.feed(input), []);
    assert.deepEqual([editor.buffer, editor.cursor], [buffer, cursor], JSON.stringify(input));
  }
});

test('Enter submits and empties the line; Ctrl+C interrupts and clears it', () => {
  const editor = new LineEditor();
  assert.deepEqual(editor.feed('ssh a@b\r'), [{ type: 'submit', line: 'ssh a@b' }]);
  assert.deepEqual([editor.buffer, editor.cursor], ['', 0]);
  assert.deepEqual(editor.feed('half\x03'), [{ type: 'interrupt' }]);
  assert.equal(editor.buffer, '');
  // Typed ahead in one chunk: every line is submitted in order.
  assert.deepEqual(editor.feed('one\rtwo\r'), [{ type: 'submit', line: 'one' }, { type: 'submit', line: 'two' }]);
});

test('Tab completes ssh and the passkey command with its words, when what is typed names one', () => {
  const cases = [
    ['p', 'passkey '],
    ['PASS', 'passkey '],
    ['passkey', 'passkey '],
    ['passkey ', 'passkey '],
    ['passkey a', 'passkey add '],
    ['passkey r', 'passkey remove '],
    ['passkey x', 'passkey x'],
    ['passkey add lap', 'passkey add lap'],
    ['', 'ssh '],
    ['s', 'ssh '],
    ['  SS', 'ssh '],
    ['ssh', 'ssh '],
    ['ssh ', 'ssh '],
    ['x', 'x'],
    ['ssh root', 'ssh root'],
  ];
  for (const [typed, want] of cases) {
    const editor = new LineEditor();
    editor.feed(typed + '\t');
    assert.equal(editor.buffer, want, JSON.stringify(typed));
    assert.equal(editor.cursor, want.length);
  }
});

test('history browsing restores the draft and stops at the oldest entry', () => {
  const editor = new LineEditor();
  editor.feed('first\r\r   \rsecond\rsecond\r');
  assert.deepEqual(editor.history, ['first', 'second']);
  editor.feed('draft');
  editor.feed(UP);
  assert.equal(editor.buffer, 'second');
  editor.feed('\x1bOA');
  assert.equal(editor.buffer, 'first');
  editor.feed(UP);
  assert.equal(editor.buffer, 'first');
  editor.feed(DOWN);
  assert.equal(editor.buffer, 'second');
  editor.feed(DOWN);
  assert.deepEqual([editor.buffer, editor.cursor], ['draft', 5]);
  editor.feed(DOWN);
  assert.equal(editor.buffer, 'draft');
  // Editing a recalled line starts a new draft.
  editor.feed(UP + 'x' + UP);
  assert.equal(editor.buffer, 'second');
  editor.feed(DOWN);
  assert.equal(editor.buffer, 'secondx');
});

test('the history keeps the newest commands only', () => {
  const editor = new LineEditor();
  for (let i = 0; i < MAX_HISTORY + 5; i++) editor.feed(`cmd${i}\r`);
  assert.equal(editor.history.length, MAX_HISTORY);
  assert.equal(editor.history[0], 'cmd5');
});

test('a paste is inserted at the cursor as one line', () => {
  const editor = new LineEditor();
  editor.feed('ssh @h' + LEFT + LEFT);
  editor.paste('ro\r\not\n');
  assert.deepEqual([editor.buffer, editor.cursor], ['ssh root@h', 8]);
  editor.paste('\r\n\x1b');
  assert.equal(editor.buffer, 'ssh root@h');
});

test('the password line: typing, Backspace, Enter, Ctrl+C', () => {
  const line = new PasswordLine();
  assert.deepEqual(line.feed('se\x7fcret\x1b[D'), []);
  assert.equal(line.value, 'scret');
  assert.deepEqual(line.feed('\r'), [{ type: 'submit', password: 'scret' }]);
  assert.equal(line.value, '');
  assert.deepEqual(line.feed('\r'), [{ type: 'submit', password: '' }]);
  assert.deepEqual(line.feed('abc\x03'), [{ type: 'interrupt' }]);
  assert.equal(line.value, '');
});
