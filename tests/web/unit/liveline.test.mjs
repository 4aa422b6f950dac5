import test from 'node:test';
import assert from 'node:assert/strict';
import { LiveLine } from '../../../src/web/page/liveline.js';

test('the live line is drawn, redrawn in place and erased, also when it wraps', () => {
  const line = new LiveLine();
  assert.equal(line.erase(), '');
  // 6 cells in a 10 column terminal, cursor at cell 4.
  assert.equal(line.draw('abcdef', 4, 10), 'abcdef\x1b[5G');
  // 25 cells over three rows, cursor on the first row: up two rows.
  assert.equal(line.draw('x'.repeat(25), 3, 10), '\r\x1b[J' + 'x'.repeat(25) + '\x1b[2A\x1b[4G');
  // Erasing goes back to the first row of the line, wherever the cursor is.
  assert.equal(line.erase(), '\r\x1b[J');
  line.draw('x'.repeat(25), 25, 10);
  assert.equal(line.erase(), '\r\x1b[2A\x1b[J');
  // A line that exactly fills its row puts the cursor on the next row.
  assert.equal(line.draw('y'.repeat(10), 10, 10), 'y'.repeat(10) + '\r\n');
  assert.equal(line.erase(), '\r\x1b[1A\x1b[J');
});

test('committing leaves the line and moves below its last row', () => {
  const line = new LiveLine();
  line.draw('x'.repeat(25), 3, 10);
  assert.equal(line.commit(), '\x1b[2B\r\n');
  assert.equal(line.commit(), '');
  assert.equal(line.erase(), '');
  line.draw('y'.repeat(10), 10, 10);
  assert.equal(line.commit(), '');
  line.draw('coloured', 3, 10, 4);
  assert.equal(line.commit(), '\r\n');
});
