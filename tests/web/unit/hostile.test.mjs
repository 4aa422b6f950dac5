// The screen model under output a hostile server would send: parameter runs far
// beyond any real sequence, huge counts, strings that never end, floods of line
// feeds and random mixtures of all of them. After each message the model must be
// within its bounds, and each message must be processed to its end.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page.mjs';

const ESC = '\x1b';
const MAX_SCROLLBACK_ROWS = 5000;

function connectedPage(cols = 80, rows = 24) {
  const page = loadPage();
  page.connectWithSize(cols, rows);
  return page;
}

// Rows, columns, cursor, scrollback and the drawn element all stay within bounds; no
// control character ends up in the model.
function assertWithinBounds(page, label) {
  const rows = page.get('termRows');
  const cols = page.get('termCols');
  const viewport = page.get('[...viewport]');
  assert.equal(viewport.length, rows, `${label}: viewport rows`);
  const tooLong = viewport.findIndex((row) => row.length > cols);
  assert.equal(tooLong, -1, `${label}: row ${tooLong} is wider than ${cols}`);
  const scrollbackLength = page.get('scrollback.length');
  assert.ok(scrollbackLength <= MAX_SCROLLBACK_ROWS, `${label}: scrollback of ${scrollbackLength} rows`);
  const row = page.get('termRow');
  const col = page.get('termCol');
  assert.ok(row >= 0 && row < rows, `${label}: cursor row ${row}`);
  assert.ok(col >= 0 && col < cols, `${label}: cursor column ${col}`);
  const controls = page.get('[...viewport, ...scrollback].filter((r) => /[\\x00-\\x1f\\x7f]/.test(r)).length');
  assert.equal(controls, 0, `${label}: rows holding control characters`);
  const widest = page.get('scrollback.reduce((m, r) => Math.max(m, r.length), 0)');
  assert.ok(widest <= cols, `${label}: scrollback row of ${widest} characters`);
  // Every cell may be escaped to five characters (&amp;), plus the line breaks and the
  // cursor span.
  const html = page.html();
  assert.ok(html.length <= (scrollbackLength + rows) * (cols * 5 + 1) + 100, `${label}: ${html.length} bytes drawn`);
}

const longRun = '9;'.repeat(100000) + '9';
const hostileMessages = [
  ...'@ABCDGHJKLMPSTXdfmhlr'.split('').map((final) => ({
    name: `a parameter run of 200000 bytes ending in ${final}`,
    text: `${ESC}[${longRun}${final}`,
  })),
  ...'@ABCDGHJKLMPSTXdf'.split('').map((final) => ({
    name: `huge counts for ${final}, many times over`,
    text: `x${ESC}[99999999999${final}${ESC}[999999999;999999999${final}`.repeat(500),
    sized: true,
  })),
  { name: 'private and negative parameters', text: `${ESC}[?-99999999999;>-5;!9e99H${ESC}[-3A`.repeat(1000) },
  { name: 'an OSC string without end', text: `${ESC}]0;${'A'.repeat(500000)}` },
  { name: 'a device-control string without end', text: `${ESC}P${'q'.repeat(500000)}` },
  { name: 'unterminated OSC starts', text: `${ESC}]`.repeat(100000) },
  { name: 'unterminated control sequence starts', text: `${ESC}[`.repeat(100000) },
  { name: 'control sequences without a final byte', text: `${ESC}[12;34`.repeat(30000) },
  { name: 'string starts', text: `${ESC}P${ESC}^${ESC}_`.repeat(30000) },
  { name: 'line feeds far beyond the scrollback', text: '\n'.repeat(100000), sized: true },
  { name: 'characters far beyond a screen, on one line', text: 'w'.repeat(300000), sized: true },
  { name: 'backspaces and tabs', text: '\b\t'.repeat(50000) + '\b'.repeat(50000), sized: true },
  { name: 'control characters and DEL', text: '\x00\x01\x07\x0b\x0c\x0e\x1a\x1c\x1f\x7f'.repeat(20000) },
  { name: 'scroll regions and modes', text: `${ESC}[1;2r${ESC}[?1049h${ESC}[?25l${ESC}[4h`.repeat(10000) },
  { name: 'surrogate halves and replacement characters', text: '\ud800\udc00\ud83d\ufffd\udfff'.repeat(20000), sized: true },
];

test('hostile output keeps the screen model within its bounds', async (t) => {
  for (const { name, text } of hostileMessages) {
    await t.test(name, () => {
      const page = connectedPage();
      page.call('writeScreen', 'before\r\n');
      page.call('writeScreen', text);
      assertWithinBounds(page, name);
      // The next message starts afresh: whatever the hostile one left open does not
      // swallow it.
      page.call('writeScreen', `${ESC}[H${ESC}[2Jafter`);
      assert.equal(page.get('viewport[0]'), 'after', name);
      assertWithinBounds(page, `${name}, then a fresh message`);
    });
  }
});

test('a twelve-digit count inserts or scrolls at most the capped number of rows', () => {
  const page = connectedPage(80, 24);
  page.call('writeScreen', 'top\r\n');
  page.call('writeScreen', `${ESC}[999999999999S`);
  assert.equal(page.get('scrollback.length'), MAX_SCROLLBACK_ROWS);
  assert.equal(page.get('scrollback[0]'), '', 'the capped count of 10000 pushed "top" out again');
  assertWithinBounds(page, 'scroll');
});

test('the same hostile messages at other screen sizes stay within bounds', async (t) => {
  for (const [cols, rows] of [
    [10, 4],
    [1, 1],
    [300, 120],
  ]) {
    await t.test(`${cols}x${rows}`, () => {
      const page = connectedPage(cols, rows);
      for (const { name, text } of hostileMessages.filter((m) => m.sized)) {
        page.call('writeScreen', text);
        assertWithinBounds(page, `${cols}x${rows}: ${name}`);
      }
    });
  }
});

// A small deterministic generator, so that a failure can be replayed.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const alphabet = [
  ESC, ESC, ESC, '[', '[', ']', ';', ';', '?', '0', '1', '9', '9999999999', 'A', 'H', 'L', 'M', 'S', 'T', '@', 'P',
  'X', 'J', 'K', 'd', 'f', 'm', '\x07', '\\', '\r', '\n', '\b', '\t', '\x00', '\x7f', 'x', 'é', '\ud83d', ' ',
];

test('random mixtures of hostile bytes, cut anywhere, keep the model within bounds', () => {
  const random = generator(20261215);
  const page = connectedPage(80, 24);
  for (let message = 0; message < 150; message++) {
    let text = '';
    const length = 1 + Math.floor(random() * 4000);
    while (text.length < length) text += alphabet[Math.floor(random() * alphabet.length)];
    page.call('writeScreen', text);
    assertWithinBounds(page, `message ${message}`);
  }
});

test('before the session, hostile output leaves only printable text in the log', async (t) => {
  for (const { name, text } of hostileMessages) {
    await t.test(name, () => {
      const page = loadPage();
      page.call('writeScreen', text);
      const screen = page.get('screen');
      assert.ok(!/[\x00-\x08\x0b-\x1a\x1c-\x1f\x7f\r]/.test(screen), `${name}: control characters kept`);
      assert.ok(screen.split('\n').length <= 501, `${name}: ${screen.split('\n').length} lines kept`);
    });
  }
});
