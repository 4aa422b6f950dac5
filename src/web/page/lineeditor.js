// The local command line shown before a session is attached: one line of
// input with a cursor, history, Tab completion of "ssh", and the check that
// only SSH commands are accepted. It reads the terminal's input data (what the
// keyboard sends through xterm.js) and knows nothing about the screen.

export const PROMPT = 'root@velmora:~# ';
export const REJECT_TEXT = 'Only SSH commands are allowed. Try: ssh root@1.2.3.4 or ssh -p 2222 root@1.2.3.4';
export const MAX_HISTORY = 200;
// The commands the prompt knows besides `ssh`, with their words for Tab completion.
export const LOCAL_COMMANDS = { passkey: ['add', 'list', 'remove'] };

export function validCommand(cmd) {
  const text = String(cmd || '').trim();
  if (!/^ssh\b/i.test(text)) return false;
  return /\S+@\S+/.test(text.replace(/\s*@\s*/g, '@'));
}

// The keys the editor understands, by the data a terminal sends for them
// (normal and application cursor mode both).
const KEYS = {
  '\r': 'enter',
  '\n': 'enter',
  '\x7f': 'backspace',
  '\b': 'backspace',
  '\t': 'tab',
  '\x03': 'interrupt',
  '\x1b[A': 'up',
  '\x1bOA': 'up',
  '\x1b[B': 'down',
  '\x1bOB': 'down',
  '\x1b[C': 'right',
  '\x1bOC': 'right',
  '\x1b[D': 'left',
  '\x1bOD': 'left',
  '\x1b[H': 'home',
  '\x1bOH': 'home',
  '\x1b[1~': 'home',
  '\x1b[F': 'end',
  '\x1bOF': 'end',
  '\x1b[4~': 'end',
  '\x1b[3~': 'delete',
  '\x01': 'home',
  '\x05': 'end',
};

// Splits terminal input into keys: known sequences, other escape sequences
// (ignored), control characters and runs of printable text.
export function splitInput(data) {
  const keys = [];
  const s = String(data);
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === '\x1b') {
      let j = i + 1;
      if (s[j] === '[' || s[j] === 'O') {
        j += 1;
        while (j < s.length && s.charCodeAt(j) >= 0x20 && s.charCodeAt(j) <= 0x3f) j++;
        j = Math.min(j + 1, s.length);
      } else if (j < s.length) {
        j += 1;
      }
      keys.push(s.slice(i, j));
      i = j;
    } else if (s.charCodeAt(i) < 0x20 || c === '\x7f') {
      keys.push(c);
      i += 1;
    } else {
      let j = i + 1;
      while (j < s.length && s.charCodeAt(j) >= 0x20 && s[j] !== '\x7f') j++;
      keys.push({ text: s.slice(i, j) });
      i = j;
    }
  }
  return keys;
}

export class LineEditor {
  constructor() {
    this.buffer = '';
    this.cursor = 0;
    this.history = [];
    this.historyIndex = -1;
    this.draft = '';
  }

  clear() {
    this.buffer = '';
    this.cursor = 0;
    this.resetHistoryNavigation();
  }

  resetHistoryNavigation() {
    this.historyIndex = -1;
    this.draft = '';
  }

  remember(line) {
    if (String(line).trim() === '') return;
    if (this.history[this.history.length - 1] !== line) {
      this.history.push(line);
      if (this.history.length > MAX_HISTORY) this.history.shift();
    }
    this.resetHistoryNavigation();
  }

  insert(text) {
    this.resetHistoryNavigation();
    this.buffer = this.buffer.slice(0, this.cursor) + text + this.buffer.slice(this.cursor);
    this.cursor += text.length;
  }

  // Inserts pasted text as one line: line breaks and control characters dropped.
  paste(text) {
    const flat = String(text).replace(/[\x00-\x1f\x7f]/g, '');
    if (flat !== '') this.insert(flat);
  }

  previous() {
    if (this.history.length === 0) return;
    if (this.historyIndex === -1) {
      this.draft = this.buffer;
      this.historyIndex = this.history.length - 1;
    } else if (this.historyIndex > 0) {
      this.historyIndex -= 1;
    } else {
      return;
    }
    this.buffer = this.history[this.historyIndex];
    this.cursor = this.buffer.length;
  }

  next() {
    if (this.historyIndex === -1) return;
    if (this.historyIndex < this.history.length - 1) {
      this.historyIndex += 1;
      this.buffer = this.history[this.historyIndex];
    } else {
      this.buffer = this.draft;
      this.resetHistoryNavigation();
    }
    this.cursor = this.buffer.length;
  }

  // Tab: the command word ("ssh" on an empty line), then a local command's word, when
  // what is typed names exactly one.
  complete() {
    const text = this.buffer.replace(/^\s+/, '');
    const lower = text.toLowerCase();
    let completed = null;
    if (!/\s/.test(lower.trim())) {
      const word = lower.trim();
      if ('ssh'.startsWith(word)) completed = 'ssh ';
      else {
        const names = Object.keys(LOCAL_COMMANDS).filter((name) => name.startsWith(word));
        if (names.length === 1) completed = names[0] + ' ';
      }
    } else {
      const match = /^(\S+)\s+(\S*)$/.exec(lower);
      const words = match && LOCAL_COMMANDS[match[1]];
      if (words) {
        const found = words.filter((w) => w.startsWith(match[2]));
        if (found.length === 1) completed = match[1] + ' ' + found[0] + ' ';
      }
    }
    if (completed === null) return;
    this.resetHistoryNavigation();
    this.buffer = completed;
    this.cursor = this.buffer.length;
  }

  // Applies terminal input. Returns the actions the page must take, in order:
  // { type: 'submit', line } for Enter (the line is remembered and the editor
  // emptied), { type: 'interrupt' } for Ctrl+C.
  feed(data) {
    const actions = [];
    for (const key of splitInput(data)) {
      if (typeof key === 'object') {
        this.insert(key.text);
        continue;
      }
      switch (KEYS[key]) {
        case 'enter': {
          const line = this.buffer;
          this.remember(line);
          this.buffer = '';
          this.cursor = 0;
          actions.push({ type: 'submit', line });
          break;
        }
        case 'interrupt':
          this.clear();
          actions.push({ type: 'interrupt' });
          break;
        case 'backspace':
          this.resetHistoryNavigation();
          if (this.cursor > 0) {
            this.buffer = this.buffer.slice(0, this.cursor - 1) + this.buffer.slice(this.cursor);
            this.cursor -= 1;
          }
          break;
        case 'delete':
          this.resetHistoryNavigation();
          this.buffer = this.buffer.slice(0, this.cursor) + this.buffer.slice(this.cursor + 1);
          break;
        case 'up':
          this.previous();
          break;
        case 'down':
          this.next();
          break;
        case 'left':
          this.cursor = Math.max(0, this.cursor - 1);
          break;
        case 'right':
          this.cursor = Math.min(this.buffer.length, this.cursor + 1);
          break;
        case 'home':
          this.cursor = 0;
          break;
        case 'end':
          this.cursor = this.buffer.length;
          break;
        case 'tab':
          this.complete();
          break;
        default:
          break;
      }
    }
    return actions;
  }
}

// The password line: typed characters are kept and shown as stars.
export class PasswordLine {
  constructor() {
    this.value = '';
  }

  // Returns { type: 'submit', password } for Enter, { type: 'interrupt' } for
  // Ctrl+C; other control input is ignored. Pasted text is taken without line breaks.
  feed(data) {
    const actions = [];
    for (const key of splitInput(data)) {
      if (typeof key === 'object') {
        this.value += key.text;
      } else if (key === '\r' || key === '\n') {
        const password = this.value;
        this.value = '';
        actions.push({ type: 'submit', password });
      } else if (key === '\x03') {
        this.value = '';
        actions.push({ type: 'interrupt' });
      } else if (key === '\x7f' || key === '\b') {
        this.value = this.value.slice(0, -1);
      }
    }
    return actions;
  }
}
