// The local line at the bottom of the terminal before a session is attached
// (the prompt with its input, the password line or the connecting notice). It
// is redrawn in place, also when it wraps over several rows, and erased before
// a notice is written above it. Produces the terminal output for that; writes nothing itself.

export class LiveLine {
  constructor() {
    this.drawn = false;
    // Rows between the line's first row and the cursor.
    this.cursorRow = 0;
    this.endRow = 0;
  }

  // Moves to the line's first column and erases it and everything below.
  erase() {
    if (!this.drawn) return '';
    this.drawn = false;
    const up = this.cursorRow > 0 ? `\x1b[${this.cursorRow}A` : '';
    this.cursorRow = 0;
    return '\r' + up + '\x1b[J';
  }

  // Draws `text` (`width` cells wide when it carries colour sequences) with the
  // cursor at cell `cursor`, in a terminal `cols` wide.
  draw(text, cursor, cols, width = text.length) {
    let out = this.erase() + text;
    const endRow = width === 0 ? 0 : Math.floor((width - 1) / cols);
    const row = Math.floor(cursor / cols);
    const col = cursor % cols;
    if (row > endRow) {
      // The cursor sits after a line that exactly fills its last row.
      out += '\r\n';
    } else {
      if (endRow > row) out += `\x1b[${endRow - row}A`;
      out += `\x1b[${col + 1}G`;
    }
    this.drawn = true;
    this.cursorRow = row;
    this.endRow = endRow;
    return out;
  }

  // Leaves the drawn line where it is and moves below it.
  commit() {
    if (!this.drawn) return '';
    this.drawn = false;
    const down = this.endRow - this.cursorRow;
    this.cursorRow = 0;
    if (down < 0) return '';
    return (down > 0 ? `\x1b[${down}B` : '') + '\r\n';
  }
}
