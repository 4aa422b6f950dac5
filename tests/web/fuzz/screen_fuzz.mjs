// Fuzzes the page's screen model with random and mutated terminal output.
//
//   node tests/web/fuzz/screen_fuzz.mjs [--seconds N] [--corpus DIR] [--artifacts DIR] [--seed N]
//   node tests/web/fuzz/screen_fuzz.mjs --run FILE     (replays one reproducer)
//
// Each case sets a screen size, then feeds output in chunks (mutated from the corpus files
// or built from whole escape sequences), sometimes resizing or leaving the remote screen,
// and checks after every chunk: the viewport has exactly `termRows` rows of text without
// control characters, the cursor is inside the screen, the scrollback stays within its
// limit, the drawn page holds no markup but the cursor span, and no chunk takes seconds.
// Output built from whole sequences must also give the same screen when fed one sequence
// at a time, and one "scroll up by n" must equal n single scrolls. A broken case is written
// to the artifacts folder as JSON and the process exits with status 1.
import fs from 'node:fs';
import path from 'node:path';
import { loadPage } from '../unit/page.mjs';

const ESC = '\x1b';
const MAX_SCROLLBACK_ROWS = 5000;
const MAX_SCREEN_LINES = 500;
const SLOW_CHUNK_MS = 5000;

function parseArgs(argv) {
  const args = { seconds: 30, corpus: null, artifacts: '.', seed: null, run: null };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in args)) throw new Error('unknown argument ' + argv[i]);
    args[name] = argv[++i];
  }
  args.seconds = Number(args.seconds);
  args.seed = args.seed === null ? Math.floor(Math.random() * 2 ** 31) : Number(args.seed);
  return args;
}

// mulberry32: small, seedable, good enough to pick mutations.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
  };
}

// ---- Inputs ----------------------------------------------------------------------------

const FINALS = '@ABCDGHJKLMPSTXdfhlmrsu'.split('');
const NUMBERS = [0, 1, 2, 3, 7, 8, 24, 79, 80, 81, 255, 4999, 5000, 5001, 9999, 10000, 10001, 65535, 2 ** 31,
  2 ** 53, 1e21];

function number(r) {
  return r.chance(0.7) ? String(r.pick(NUMBERS)) : String(r.int(200));
}

function printable(r) {
  const pools = ['abcdefghijklmnopqrstuvwxyz0123456789 ', '<>&"\'/=', 'é€ßж中文😀\u200b\u2028\ufffd',
    '~!@#$%^*()_+[]{}|;:,.?`'];
  let s = '';
  const n = 1 + r.int(r.chance(0.1) ? 400 : 30);
  const pool = r.pick(pools);
  for (let i = 0; i < n; i++) s += [...pool][r.int([...pool].length)];
  return s;
}

// One whole unit of output: text, a control character or a complete escape sequence.
function token(r) {
  switch (r.int(12)) {
    case 0:
    case 1:
    case 2:
      return printable(r);
    case 3:
      return r.pick(['\r', '\n', '\r\n', '\b', '\t', '\x07', '\x00', '\x7f', '\x0b', '\x0c']);
    case 4:
    case 5:
    case 6: {
      const count = r.int(4);
      const params = [];
      for (let i = 0; i < count; i++) params.push(r.chance(0.2) ? '' : number(r));
      const prefix = r.chance(0.2) ? r.pick(['?', '>', '!', '=']) : '';
      return `${ESC}[${prefix}${params.join(';')}${r.chance(0.05) ? ' ' : ''}${r.pick(FINALS)}`;
    }
    case 7:
      return `${ESC}]${r.pick(['0', '2', '8', '52'])};${printable(r)}${r.chance(0.5) ? '\x07' : ESC + '\\'}`;
    case 8:
      return `${ESC}${r.pick(['P', '^', '_'])}${printable(r)}${ESC}\\`;
    case 9:
      return ESC + r.pick(['7', '8', 'M', 'D', 'E', 'c', '=', '>', '(B', ')0']);
    case 10:
      return `${ESC}[${'9'.repeat(1 + r.int(400))}${r.pick(FINALS)}`;
    default:
      return `${ESC}[${';'.repeat(r.int(50))}${r.pick(FINALS)}`;
  }
}

function mutate(r, text, corpus) {
  let s = text;
  const rounds = 1 + r.int(8);
  for (let k = 0; k < rounds; k++) {
    const at = r.int(s.length + 1);
    switch (r.int(8)) {
      case 0:
        s = s.slice(0, at) + token(r) + s.slice(at);
        break;
      case 1:
        s = s.slice(0, at) + s.slice(at + 1 + r.int(16));
        break;
      case 2:
        s = s.slice(0, at) + String.fromCharCode(r.int(r.chance(0.8) ? 128 : 0x10000)) + s.slice(at + 1);
        break;
      case 3: {
        const from = r.int(s.length + 1);
        const part = s.slice(from, from + 1 + r.int(64));
        s = s.slice(0, at) + part.repeat(1 + r.int(r.chance(0.1) ? 500 : 8)) + s.slice(at);
        break;
      }
      case 4: {
        const other = r.pick(corpus);
        const from = r.int(other.length + 1);
        s = s.slice(0, at) + other.slice(from, from + 1 + r.int(256)) + s.slice(at);
        break;
      }
      case 5:
        s = s.slice(0, at) + ESC + s.slice(at);
        break;
      case 6:
        s = s.slice(0, at) + `${ESC}[` + s.slice(at);
        break;
      default:
        s = s.slice(0, at) + number(r) + s.slice(at);
        break;
    }
  }
  return s.length > 200000 ? s.slice(0, 200000) : s;
}

function chunks(r, text) {
  const out = [];
  let pos = 0;
  while (pos < text.length) {
    const n = r.chance(0.3) ? text.length - pos : 1 + r.int(r.chance(0.5) ? 8 : 512);
    out.push(text.slice(pos, pos + n));
    pos += n;
  }
  return out;
}

// A case: { cols, rows, ops: [["out", text] | ["resize", cols, rows] | ["local"] | ["remote"]
// | ["draw"]], whole: [tokens] (optional), scroll: n (optional) }.
function makeCase(r, corpus) {
  const c = { cols: r.pick([0, 10, 11, 40, 80, 81, 132, 200]), rows: r.pick([0, 4, 5, 24, 25, 50]), ops: [] };
  if (r.chance(0.3)) {
    const whole = [];
    const n = 1 + r.int(60);
    for (let i = 0; i < n; i++) whole.push(token(r));
    c.whole = whole;
    if (r.chance(0.3)) c.scroll = r.pick([1, 3, 24, 100, 4999, 5000, 5001, 6000]);
    return c;
  }
  const text = mutate(r, r.pick(corpus), corpus);
  for (const piece of chunks(r, text)) {
    if (r.chance(0.05)) c.ops.push(['resize', r.pick([0, 10, 20, 80, 300]), r.pick([0, 4, 10, 24, 60])]);
    if (r.chance(0.02)) c.ops.push([r.chance(0.5) ? 'local' : 'remote']);
    c.ops.push(['out', piece]);
    if (r.chance(0.05)) c.ops.push(['draw']);
  }
  c.ops.push(['draw']);
  return c;
}

// ---- Checks ----------------------------------------------------------------------------

class Broken extends Error {}

function check(condition, what) {
  if (!condition) throw new Broken(what);
}

const STATE = '({ termRows, termCols, termRow, termCol, viewport, scrollback, inputMode, screen })';

function checkState(page, widest) {
  const s = page.get(STATE);
  check(Number.isInteger(s.termRows) && s.termRows >= 4, `termRows ${s.termRows}`);
  check(Number.isInteger(s.termCols) && s.termCols >= 10, `termCols ${s.termCols}`);
  check(Array.isArray(s.viewport) && s.viewport.length === s.termRows,
    `viewport has ${s.viewport.length} rows for termRows ${s.termRows}`);
  check(Number.isInteger(s.termRow) && s.termRow >= 0 && s.termRow < s.termRows,
    `cursor row ${s.termRow} outside 0..${s.termRows - 1}`);
  check(Number.isInteger(s.termCol) && s.termCol >= 0 && s.termCol < s.termCols,
    `cursor column ${s.termCol} outside 0..${s.termCols - 1}`);
  check(s.scrollback.length <= MAX_SCROLLBACK_ROWS, `scrollback of ${s.scrollback.length} rows`);
  for (const [name, rows] of [['viewport', s.viewport], ['scrollback', s.scrollback]]) {
    for (let i = 0; i < rows.length; i++) {
      const row = rows[i];
      check(typeof row === 'string', `${name} row ${i} is ${typeof row}`);
      check(row.length <= widest, `${name} row ${i} is ${row.length} wide, the screen at most ${widest}`);
      check(!/[\x00-\x1f\x7f]/.test(row), `${name} row ${i} holds a control character: ${JSON.stringify(row)}`);
    }
  }
  check(typeof s.screen === 'string', 'local screen is not text');
  check((s.screen.match(/\n/g) || []).length <= MAX_SCREEN_LINES, 'local screen keeps too many lines');
  return s;
}

function checkDrawn(page) {
  const html = page.html();
  const bare = html.replace(/<span class="(cursor|conn-hint)">|<\/span>/g, '');
  check(!bare.includes('<') && !bare.includes('>'), 'markup in the drawn page: ' + JSON.stringify(html.slice(0, 300)));
  check((html.match(/class="cursor"/g) || []).length === 1, 'the page draws no single cursor');
}

function screenOf(page) {
  const s = page.get(STATE);
  return JSON.stringify([s.termRows, s.termCols, s.termRow, s.termCol, s.viewport, s.scrollback]);
}

// ---- Running ---------------------------------------------------------------------------

function reset(page, c) {
  page.set('connected', true);
  page.set('inputMode', 'connected');
  page.set('screen', '');
  page.call('initViewport', c.cols, c.rows);
}

function feed(page, text) {
  const started = Date.now();
  page.call('writeScreen', text);
  const took = Date.now() - started;
  check(took < SLOW_CHUNK_MS, `a chunk of ${text.length} characters took ${took} ms`);
}

function runCase(page, c) {
  reset(page, c);
  let widest = page.get('termCols');
  if (c.whole) {
    feed(page, c.whole.join(''));
    checkState(page, widest);
    const once = screenOf(page);
    reset(page, c);
    for (const t of c.whole) feed(page, t);
    checkState(page, widest);
    check(screenOf(page) === once, 'output fed in one piece and sequence by sequence differ');
    if (c.scroll) {
      const before = page.get(STATE);
      feed(page, `${ESC}[${c.scroll}S`);
      const at = screenOf(page);
      checkState(page, widest);
      for (const key of ['viewport', 'scrollback', 'termRow', 'termCol']) page.set(key, before[key]);
      for (let i = 0; i < c.scroll; i++) page.call('scrollUp');
      check(screenOf(page) === at, `scrolling up by ${c.scroll} differs from ${c.scroll} single scrolls`);
    }
    checkDrawn(page);
    return;
  }
  for (const op of c.ops) {
    switch (op[0]) {
      case 'out':
        feed(page, op[1]);
        break;
      case 'resize':
        page.call('resizeViewport', op[1], op[2]);
        break;
      case 'local':
        page.set('connected', false);
        page.set('inputMode', 'command');
        break;
      case 'remote':
        page.set('connected', true);
        page.set('inputMode', 'connected');
        break;
      case 'draw':
        checkDrawn(page);
        break;
      default:
        throw new Error('unknown op ' + op[0]);
    }
    widest = Math.max(widest, page.get('termCols'));
    checkState(page, widest);
  }
}

function readCorpus(dir) {
  const seeds = [];
  if (dir && fs.existsSync(dir)) {
    for (const name of fs.readdirSync(dir).sort()) {
      const file = path.join(dir, name);
      if (fs.statSync(file).isFile()) seeds.push(fs.readFileSync(file, 'utf8'));
    }
  }
  if (seeds.length === 0) seeds.push(`hello${ESC}[1;31mred${ESC}[0m\r\n`);
  return seeds;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const page = loadPage();
  page.load();
  if (args.run) {
    const c = JSON.parse(fs.readFileSync(args.run, 'utf8'));
    try {
      runCase(page, c);
    } catch (e) {
      console.error('screen_fuzz: ' + (e instanceof Broken ? 'invariant broken: ' : '') + e.message);
      process.exit(1);
    }
    console.log('screen_fuzz: the case runs clean');
    return;
  }
  const corpus = readCorpus(args.corpus);
  const r = rng(args.seed);
  const deadline = Date.now() + args.seconds * 1000;
  let cases = 0;
  let characters = 0;
  console.log(`screen_fuzz: seed ${args.seed}, ${corpus.length} corpus files, ${args.seconds} s`);
  while (Date.now() < deadline) {
    const c = makeCase(r, corpus);
    try {
      runCase(page, c);
    } catch (e) {
      fs.mkdirSync(args.artifacts, { recursive: true });
      const file = path.resolve(args.artifacts, `crash-screen-${args.seed}-${cases}.json`);
      fs.writeFileSync(file, JSON.stringify(c));
      console.error('screen_fuzz: ' + (e instanceof Broken ? 'invariant broken: ' : '') + (e.stack || e.message));
      console.error(`screen_fuzz: reproducer written to ${file}`);
      process.exit(1);
    }
    cases += 1;
    for (const op of c.ops) if (op[0] === 'out') characters += op[1].length;
    if (c.whole) characters += c.whole.join('').length;
  }
  console.log(`screen_fuzz: ${cases} cases, ${characters} characters of output, clean`);
}

main();
