import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page.mjs';

const ESC = '\x1b';

test('render draws the cursor on the cursor row of the remote screen', () => {
  const page = loadPage();
  page.connectWithSize(10, 4);
  page.call('processTerminalOutput', `ab\r\ncd${ESC}[2;2H`);
  page.call('render');
  assert.equal(page.html(), 'ab\nc<span class="cursor">d</span>\n\n');
  page.call('processTerminalOutput', `${ESC}[1;9H`);
  page.call('render');
  assert.equal(page.html(), 'ab<span class="cursor"> </span>\ncd\n\n');
});

test('render shows the local prompt, password and connecting lines', () => {
  const page = loadPage();
  page.load();
  page.type('ssh');
  page.key('ArrowLeft');
  assert.equal(page.html(), 'root@velmora:~# ss<span class="cursor">h</span>');
  page.set('inputMode', 'password');
  page.set('passwordBuffer', 'pw1');
  page.call('render');
  assert.equal(page.html(), 'Password: ***<span class="cursor"> </span>');
  page.set('inputMode', 'connecting');
  page.call('render');
  assert.equal(
    page.html(),
    '[velmora] connecting... <span class="cursor"> </span><span class="conn-hint">(Ctrl+C to cancel)</span>',
  );
  assert.equal(page.element.scrollTop, page.element.scrollHeight);
});

test('remote output, notices and typed text cannot inject markup', () => {
  const evil = '<img src=x onerror=alert(1)>&amp;<script>x</script>';
  const page = loadPage();
  page.load();
  page.call('writeScreen', evil + '\n');
  page.paste(evil);
  const before = page.html();
  assert.ok(!/<(img|script)/.test(before), before);
  assert.ok(before.includes('&lt;img src=x onerror=alert(1)&gt;&amp;amp;&lt;script&gt;'));

  page.connectWithSize(80, 24);
  page.call('writeScreen', evil);
  const after = page.html();
  assert.ok(!/<(img|script)/.test(after), after);
  assert.equal(page.text(), evil + ' ' + '\n'.repeat(23));
});

test('escapeHtml escapes ampersand first and leaves quotes', () => {
  const page = loadPage();
  assert.equal(page.call('escapeHtml', `&lt; <a href="x">'`), `&amp;lt; &lt;a href="x"&gt;'`);
});

test('many changes in one frame are drawn once, as an immediate redraw would show them', () => {
  const immediate = loadPage();
  const coalesced = loadPage();
  for (const page of [immediate, coalesced]) page.connectWithSize(80, 24);
  const chunks = [];
  for (let i = 0; i < 300; i++) chunks.push(`line ${i} ${ESC}[1mbold${ESC}[0m <b>&\r\n`, `${ESC}[2K\r${i}%`);

  for (const chunk of chunks) {
    immediate.call('writeScreen', chunk);
    immediate.flushFrames();
  }
  const drawsBefore = coalesced.draws;
  for (const chunk of chunks) coalesced.call('writeScreen', chunk);
  assert.equal(coalesced.pendingFrames, 1);
  assert.equal(coalesced.draws, drawsBefore);
  coalesced.flushFrames();
  assert.equal(coalesced.draws, drawsBefore + 1);
  assert.equal(coalesced.element.innerHTML, immediate.element.innerHTML);
  assert.equal(immediate.draws, chunks.length);
  assert.equal(coalesced.element.scrollTop, coalesced.element.scrollHeight);

  // The next change asks for a new frame again.
  coalesced.call('writeScreen', 'more');
  assert.equal(coalesced.pendingFrames, 1);
});

test('a 20 MB flood stays within the screen bounds', () => {
  const page = loadPage();
  page.connectWithSize(120, 40);
  const line = 'The quick brown fox jumps over the lazy dog 0123456789 ' + `${ESC}[32m<ok>${ESC}[0m`;
  const chunk = (line + '\r\n').repeat(Math.ceil(32768 / (line.length + 2)));
  let fed = 0;
  let chunks = 0;
  while (fed < 20 * 1024 * 1024) {
    page.call('writeScreen', chunk);
    fed += chunk.length;
    chunks += 1;
    if (chunks % 8 === 0) page.flushFrames();
  }
  page.flushFrames();
  assert.equal(page.get('scrollback.length'), 5000);
  assert.equal(page.get('viewport.length'), 40);
  assert.ok(page.get('viewport.every((row) => row.length <= termCols)'));
  assert.ok(page.get('scrollback.every((row) => row.length <= termCols)'));
  // Each frame drew once however many chunks arrived in it.
  assert.ok(page.draws <= Math.ceil(chunks / 8) + 1);
  assert.ok(page.element.innerHTML.length < 5040 * 130 * 2);
});

test('a flood of lines before connection keeps the last 500', () => {
  const page = loadPage();
  page.load();
  for (let i = 0; i < 2000; i++) page.call('writeScreen', 'x'.repeat(100) + '\n');
  assert.equal(page.get('screen.split("\\n").length'), 500);
});

test('a flood of huge scroll counts stays cheap and bounded', () => {
  const page = loadPage();
  page.connectWithSize(80, 24);
  // 10000 single scrolls per sequence would be 10^9 steps here.
  page.call('writeScreen', `${ESC}[99999S${ESC}[4990Sx\n`.repeat(20000));
  assert.equal(page.get('scrollback.length'), 5000);
  assert.equal(page.get('viewport.length'), 24);
});
