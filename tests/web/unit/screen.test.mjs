import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page.mjs';

const ESC = '\x1b';

function connectedPage(cols = 80, rows = 24) {
  const page = loadPage();
  page.connectWithSize(cols, rows);
  return page;
}

function feed(page, text) {
  page.call('processTerminalOutput', text);
}

function state(page) {
  return {
    row: page.get('termRow'),
    col: page.get('termCol'),
    viewport: page.get('[...viewport]'),
    scrollbackLength: page.get('scrollback.length'),
  };
}

test('cursor addressing clamps into the viewport', async (t) => {
  const cases = [
    { seq: `${ESC}[H`, row: 0, col: 0 },
    { seq: `${ESC}[0;0H`, row: 0, col: 0 },
    { seq: `${ESC}[5;200H`, row: 4, col: 79 },
    { seq: `${ESC}[999;999f`, row: 23, col: 79 },
    { seq: `${ESC}[3;4H${ESC}[2A`, row: 0, col: 3 },
    { seq: `${ESC}[3;4H${ESC}[50B`, row: 23, col: 3 },
    { seq: `${ESC}[3;4H${ESC}[C`, row: 2, col: 4 },
    { seq: `${ESC}[3;4H${ESC}[9D`, row: 2, col: 0 },
    { seq: `${ESC}[3;4H${ESC}[0G`, row: 2, col: 0 },
    { seq: `${ESC}[3;4H${ESC}[300G`, row: 2, col: 79 },
    { seq: `${ESC}[3;4H${ESC}[7d`, row: 6, col: 3 },
    { seq: `${ESC}[3;4H${ESC}[d`, row: 0, col: 3 },
    { seq: `${ESC}[?25l${ESC}[2;2H`, row: 1, col: 1 },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.seq), () => {
      const page = connectedPage();
      feed(page, c.seq);
      assert.deepEqual([page.get('termRow'), page.get('termCol')], [c.row, c.col]);
    });
  }
});

test('writing a full row wraps to the next row and scrolls on the last row', () => {
  const page = connectedPage(10, 4);
  feed(page, '0123456789');
  assert.deepEqual([page.get('termRow'), page.get('termCol')], [1, 0]);
  feed(page, `${ESC}[4;1Habcdefghij`);
  const s = state(page);
  assert.deepEqual([s.row, s.col], [3, 0]);
  assert.deepEqual(s.viewport, ['', '', 'abcdefghij', '']);
  assert.deepEqual(page.get('[...scrollback]'), ['0123456789']);
});

test('a long run of text wraps over several rows and scrolls', () => {
  const page = connectedPage(10, 4);
  feed(page, 'x'.repeat(55));
  assert.deepEqual(page.get('[...viewport]'), ['x'.repeat(10), 'x'.repeat(10), 'x'.repeat(10), 'x'.repeat(5)]);
  assert.equal(page.get('scrollback.length'), 2);
  assert.deepEqual([page.get('termRow'), page.get('termCol')], [3, 5]);
});

test('line feed keeps the column, carriage return resets it', () => {
  const page = connectedPage();
  feed(page, 'ab\ncd\r\nef');
  assert.deepEqual(page.get('viewport.slice(0, 3)'), ['ab', '  cd', 'ef']);
});

test('backspace and tab move within bounds', () => {
  const page = connectedPage();
  feed(page, '\b');
  assert.deepEqual([page.get('termRow'), page.get('termCol')], [0, 0]);
  feed(page, '\n\b');
  assert.deepEqual([page.get('termRow'), page.get('termCol')], [0, 79]);
  feed(page, `${ESC}[1;79H\t`);
  assert.equal(page.get('termCol'), 79);
  feed(page, `${ESC}[1;1Hab\t`);
  assert.equal(page.get('termCol'), 8);
});

test('moving past the end of a row pads it only when a character is written', () => {
  const page = connectedPage();
  feed(page, `${ESC}[10C`);
  assert.equal(page.get('viewport[0]'), '');
  feed(page, 'x');
  assert.equal(page.get('viewport[0]'), ' '.repeat(10) + 'x');
});

test('erase in line modes', async (t) => {
  const cases = [
    { mode: '', want: 'abc' },
    { mode: '0', want: 'abc' },
    { mode: '1', want: '    efgh' },
    { mode: '2', want: '' },
  ];
  for (const c of cases) {
    await t.test(`mode ${c.mode || 'default'}`, () => {
      const page = connectedPage();
      feed(page, `abcdefgh${ESC}[1;4H${ESC}[${c.mode}K`);
      assert.equal(page.get('viewport[0]'), c.want);
      assert.deepEqual([page.get('termRow'), page.get('termCol')], [0, 3]);
    });
  }
});

test('erase in display modes', async (t) => {
  const setup = `one\r\ntwo\r\nthree\r\nfour${ESC}[2;2H`;
  const cases = [
    { mode: '', viewport: ['one', 't', '', ''], cursor: [1, 1] },
    { mode: '1', viewport: ['', '  o', 'three', 'four'], cursor: [1, 1] },
    { mode: '2', viewport: ['', '', '', ''], cursor: [0, 0] },
    { mode: '3', viewport: ['', '', '', ''], cursor: [0, 0] },
  ];
  for (const c of cases) {
    await t.test(`mode ${c.mode || 'default'}`, () => {
      const page = connectedPage(10, 4);
      feed(page, 'old\r\n'.repeat(4));
      feed(page, `${ESC}[2J${ESC}[H` + setup + `${ESC}[${c.mode}J`);
      assert.deepEqual(page.get('[...viewport]'), c.viewport);
      assert.deepEqual([page.get('termRow'), page.get('termCol')], c.cursor);
      // The scrollback survives every erase mode.
      assert.equal(page.get('scrollback.length'), 1);
    });
  }
});

test('insert and delete of lines and characters', async (t) => {
  const rows = `a\r\nb\r\nc\r\nd${ESC}[2;1H`;
  const cases = [
    { name: 'insert line', seq: rows + `${ESC}[L`, want: ['a', '', 'b', 'c'] },
    { name: 'insert lines past the bottom', seq: rows + `${ESC}[9L`, want: ['a', '', '', ''] },
    { name: 'delete line', seq: rows + `${ESC}[M`, want: ['a', 'c', 'd', ''] },
    { name: 'delete two lines', seq: rows + `${ESC}[2M`, want: ['a', 'd', '', ''] },
    { name: 'insert chars', seq: `abcdef${ESC}[1;3H${ESC}[2@`, want: ['ab  cdef', '', '', ''] },
    { name: 'insert chars cut at width', seq: `0123456789${ESC}[1;3H${ESC}[4@`, want: ['01    2345', '', '', ''] },
    { name: 'insert chars past the row end', seq: `ab${ESC}[1;6H${ESC}[2@`, want: ['ab  ', '', '', ''] },
    { name: 'delete chars', seq: `abcdef${ESC}[1;2H${ESC}[2P`, want: ['adef', '', '', ''] },
    { name: 'erase chars', seq: `abcdef${ESC}[1;2H${ESC}[3X`, want: ['a   ef', '', '', ''] },
    { name: 'erase chars past the end', seq: `abcdef${ESC}[1;5H${ESC}[9X`, want: ['abcd  ', '', '', ''] },
    { name: 'erase chars beyond the row', seq: `ab${ESC}[1;5H${ESC}[2X`, want: ['ab', '', '', ''] },
    { name: 'scroll down', seq: rows + `${ESC}[2T`, want: ['', '', 'a', 'b'] },
    { name: 'colours are ignored', seq: `${ESC}[1;31mred${ESC}[0m`, want: ['red', '', '', ''] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = connectedPage(10, 4);
      feed(page, c.seq);
      assert.deepEqual(page.get('[...viewport]'), c.want);
    });
  }
});

test('scroll up moves rows into the scrollback', () => {
  const page = connectedPage(10, 4);
  feed(page, `a\r\nb\r\nc\r\nd${ESC}[2S`);
  assert.deepEqual(page.get('[...viewport]'), ['c', 'd', '', '']);
  assert.deepEqual(page.get('[...scrollback]'), ['a', 'b']);
});

test('huge counts are capped and the viewport keeps its height', () => {
  const page = connectedPage(10, 4);
  feed(page, `top${ESC}[123456789012L`);
  assert.deepEqual(page.get('[...viewport]'), ['', '', '', '']);
  feed(page, `${ESC}[Hab${ESC}[1;2H${ESC}[999999999999@`);
  assert.equal(page.get('viewport[0]'), 'a' + ' '.repeat(9));
  assert.deepEqual(page.call('parseCsiParams', '123456789012;5'), [10000, 5]);
  feed(page, `${ESC}[123456789012S`);
  assert.equal(page.get('viewport.length'), 4);
  assert.equal(page.get('scrollback.length'), 5000);
});

test('a scroll count near the limit gives the same scrollback as single scrolls', () => {
  const bulk = connectedPage(10, 4);
  const single = connectedPage(10, 4);
  const text = Array.from({ length: 30 }, (_, i) => `r${i}`).join('\r\n');
  feed(bulk, text + `${ESC}[4990S`);
  feed(single, text + `${ESC}[S`.repeat(4990));
  assert.deepEqual(bulk.get('[...scrollback]'), single.get('[...scrollback]'));
  assert.deepEqual(bulk.get('[...viewport]'), single.get('[...viewport]'));
});

test('parseCsiParams drops private markers and bad pieces', () => {
  const cases = [
    ['', [0]],
    ['?25', [25]],
    ['>1;2', [1, 2]],
    [';5', [0, 5]],
    ['1:2;3', [1, 3]],
    ['9'.repeat(400), [0]],
  ];
  for (const [raw, want] of cases) {
    assert.deepEqual(page0().call('parseCsiParams', raw), want, JSON.stringify(raw));
  }
});

let shared;
function page0() {
  shared ??= loadPage();
  return shared;
}

test('6000 line feeds leave 5000 rows in the scrollback', () => {
  const page = connectedPage();
  feed(page, '\n'.repeat(6000));
  assert.equal(page.get('scrollback.length'), 5000);
  assert.equal(page.get('viewport.length'), 24);
});

test('an unterminated OSC swallows the rest of the message', () => {
  const page = connectedPage();
  feed(page, `ab${ESC}]0;title with no end\r\nmore text`);
  assert.deepEqual(page.get('viewport.slice(0, 2)'), ['ab', '']);
  feed(page, `${ESC}]0;t${'\x07'}cd${ESC}]2;x${ESC}\\ef`);
  assert.equal(page.get('viewport[0]'), 'abcdef');
});

test('a control sequence split across two messages is not reassembled', () => {
  const page = connectedPage();
  feed(page, `abc${ESC}`);
  feed(page, '[31mxyz');
  assert.equal(page.get('viewport[0]'), 'abc[31mxyz');
  const other = connectedPage();
  feed(other, `abc${ESC}[3`);
  feed(other, '1mxyz');
  assert.equal(other.get('viewport[0]'), 'abc31mxyz');
});

test('other escapes and control characters are dropped', () => {
  const page = connectedPage();
  feed(page, `a${ESC}7b${ESC}${String.fromCharCode(0x7e)}c\x00\x07\x7fd`);
  // ESC 7 and ESC ~ are not two-byte escapes of the C1 range: only the ESC goes.
  assert.equal(page.get('viewport[0]'), 'a7b~cd');
});

test('resizeViewport keeps content and moves extra rows into the scrollback', () => {
  const page = connectedPage(20, 6);
  feed(page, 'r0\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5');
  page.call('resizeViewport', 12, 4);
  assert.deepEqual(page.get('[...viewport]'), ['r2', 'r3', 'r4', 'r5']);
  assert.deepEqual(page.get('[...scrollback]'), ['r0', 'r1']);
  assert.deepEqual([page.get('termRow'), page.get('termCol'), page.get('termCols')], [3, 2, 12]);
  page.call('resizeViewport', 2, 1);
  assert.deepEqual([page.get('termCols'), page.get('termRows'), page.get('viewport.length')], [10, 4, 4]);
  page.call('resizeViewport', 30, 8);
  assert.equal(page.get('viewport.length'), 8);
  assert.equal(page.get('viewport[3]'), 'r5');
});

test('initViewport applies the minimum size', () => {
  const page = loadPage();
  page.call('initViewport', 3, 2);
  assert.deepEqual([page.get('termCols'), page.get('termRows'), page.get('viewport.length')], [10, 4, 4]);
  page.call('initViewport', 0, undefined);
  assert.deepEqual([page.get('termCols'), page.get('termRows')], [80, 24]);
});

test('stripAnsi', async (t) => {
  const cases = [
    ['plain\ttext\n', 'plain\ttext\n'],
    [`${ESC}[1;31mred${ESC}[0m`, 'red'],
    [`a${ESC}]0;title\x07b`, 'ab'],
    [`a${ESC}]8;;http://x${ESC}\\b`, 'ab'],
    // Unterminated: only ESC ] goes, as a two-byte escape.
    [`a${ESC}]0;no end`, 'a0;no end'],
    [`a${ESC}Pq#data${ESC}\\b`, 'ab'],
    [`a${ESC}^pm${ESC}\\b${ESC}_apc${ESC}\\c`, 'abc'],
    // A device-control string does not reach across a line break.
    [`a${ESC}Pdata\n${ESC}\\b`, 'adata\nb'],
    // ESC ( and ESC = are not two-byte escapes of the C1 range; a lone ESC survives.
    [`a${ESC}(Bb${ESC}=c`, `a${ESC}(Bb${ESC}=c`],
    [`a${ESC}Mb${ESC}\\c`, 'abc'],
    ['cr\r\nlf', 'cr\nlf'],
    [`bell\x07del\x7fnul\x00`, 'belldelnul'],
    [`lone${ESC}`, `lone${ESC}`],
    [`${ESC}${ESC}]0;t\x07[31mx`, 'x'],
  ];
  const page = loadPage();
  for (const [input, want] of cases) {
    await t.test(JSON.stringify(input), () => {
      assert.equal(page.call('stripAnsi', input), want);
    });
  }
});

test('before connection notices are shown without colours and carriage returns', () => {
  const page = loadPage();
  page.load();
  page.call('writeScreen', `${ESC}[32m[velmora] ok${ESC}[0m\r\n`);
  assert.equal(page.get('screen'), '[velmora] ok\n');
});

test('the text log keeps its last 500 lines', () => {
  const page = loadPage();
  page.load();
  for (let i = 0; i < 700; i++) page.call('writeScreen', `line ${i}\n`);
  const screen = page.get('screen');
  const lines = screen.split('\n');
  assert.equal(lines.length, 500);
  assert.equal(lines[0], 'line 201');
  assert.equal(lines[498], 'line 699');
});

test('clearScreen empties the viewport and scrollback when connected', () => {
  const page = connectedPage(10, 4);
  feed(page, 'a\r\nb\r\nc\r\nd\r\ne');
  page.call('clearScreen');
  assert.deepEqual(page.get('[...viewport]'), ['', '', '', '']);
  assert.equal(page.get('scrollback.length'), 0);
  assert.deepEqual([page.get('termRow'), page.get('termCol')], [0, 0]);
});

test('output before the screen was sized draws into a default screen', () => {
  const page = loadPage();
  page.set('connected', true);
  page.call('writeScreen', 'early\r\n');
  assert.equal(page.get('viewport.length'), 24);
  assert.equal(page.get('viewport[0]'), 'early');
});
