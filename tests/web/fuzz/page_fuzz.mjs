// Fuzzes the page's local line editor, password line and connection state
// machine with random and mutated keyboard input and socket events.
//
//   node tests/web/fuzz/page_fuzz.mjs [--seconds N] [--corpus DIR] [--artifacts DIR] [--seed N]
//   node tests/web/fuzz/page_fuzz.mjs --run FILE     (replays one reproducer)
//
// A corpus file is terminal input; NUL bytes separate it into steps, and a step
// that names a socket event (probe-ok, connected, output, error, close, open,
// attach, cancel, disconnect, prompts, probe-ok-passkeys, passkey-sign, touch) plays that
// event instead of typing; touch answers the oldest passkey request still waiting for the
// page's WebAuthn. After every
// step: the editor's cursor is inside its line, the line holds no control
// characters, the history stays within its limit, the machine is in a known
// state and holds only a socket it opened, nothing is sent to the shell
// unless a session is attached, and a passkey answer goes only to its own request. A broken case is written to the artifacts
// folder as JSON and the process exits with status 1.
import fs from 'node:fs';
import path from 'node:path';
import { LineEditor, PasswordLine, MAX_HISTORY, validCommand } from '../../../src/web/page/lineeditor.js';
import { Connection, STATES } from '../../../src/web/page/connection.js';

const EVENTS = ['probe-ok', 'connected', 'output', 'error', 'close', 'open', 'attach', 'cancel', 'disconnect', 'prompts',
  'probe-ok-passkeys', 'passkey-sign', 'touch'];
const KEYS = ['\r', '\x7f', '\b', '\t', '\x03', '\x1b', '\x1b[A', '\x1b[B', '\x1b[C', '\x1b[D', '\x1bOA', '\x1bOD',
  '\x1b[H', '\x1b[F', '\x1b[3~', '\x1b[1~', '\x1b[4~', '\x01', '\x05', '\x1bOP', '\x1b[15~', '\x1b[1;5C', '\x1bx',
  'ssh ', 'root@h', 's', 'é', '字', '\u{1F600}', ' ', '\n'];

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
  return { int: (n) => Math.floor(next() * n), pick: (list) => list[Math.floor(next() * list.length)], chance: (p) => next() < p };
}

function randomSteps(r, seeds) {
  const steps = [];
  if (seeds.length > 0 && r.chance(0.5)) {
    for (const step of r.pick(seeds)) {
      if (r.chance(0.2)) continue;
      steps.push(r.chance(0.2) ? step.slice(0, r.int(step.length + 1)) + r.pick(KEYS) : step);
    }
  }
  const count = 1 + r.int(40);
  for (let i = 0; i < count; i++) {
    if (r.chance(0.3)) {
      steps.push(r.pick(EVENTS));
    } else {
      let data = '';
      const keys = 1 + r.int(6);
      for (let k = 0; k < keys; k++) data += r.chance(0.1) ? String.fromCharCode(r.int(0x80)) : r.pick(KEYS);
      steps.push(data);
    }
  }
  return steps;
}

class FuzzSocket {
  constructor(onSend) {
    this.readyState = 0;
    this.listeners = {};
    this.onSend = onSend;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  emit(type, event = {}) {
    for (const fn of this.listeners[type] || []) fn(event);
  }
  send(text) {
    this.onSend(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
  }
}

// Plays the steps the way the page wires its parts; throws on a broken invariant.
export async function runCase(steps) {
  const sockets = [];
  const sent = [];
  // The passkey requests the page's WebAuthn has not answered yet, and the one the page
  // took last.
  const touches = [];
  let asked = '';
  let requests = 0;
  const params = { sid: 'session-0001', rt: false, fresh: false };
  const editor = new LineEditor();
  const password = new PasswordLine();
  const answer = new PasswordLine();
  const connection = new Connection({
    params,
    sessionId: 'session-0001',
    urls: () => ['ws://a/tesslin/ws', 'ws://b/ws'],
    openSocket: () => {
      const socket = new FuzzSocket((message) => sent.push({ state: connection.state, message, asked }));
      sockets.push(socket);
      return socket;
    },
    size: () => ({ cols: 80, rows: 24 }),
    state: () => {},
    notice: () => {},
    offered: () => {},
    round: () => {},
    attached: () => {},
    output: () => {},
    closed: () => {},
    expired: () => {},
    live: () => {},
    saveParams: () => {},
    reload: () => {},
    passkeySite: () => 'localhost',
    passkeySign: (request) =>
      new Promise((resolve) => {
        asked = request.challenge;
        touches.push(() =>
          resolve({ type: 'passkey-signature', credentialId: 'AAAA', authenticatorData: 'x', clientDataJSON: request.challenge, signature: 'z' }),
        );
      }),
    passkeyCancel: () => {},
  });
  for (const step of steps) {
    if (EVENTS.includes(step)) {
      const socket = sockets.at(-1);
      const reply = (message) => socket && socket.emit('message', { data: JSON.stringify(message) });
      switch (step) {
        case 'open':
          if (socket && socket.readyState === 0) {
            socket.readyState = 1;
            socket.emit('open');
          }
          break;
        case 'close':
          if (socket && socket.readyState !== 3) {
            socket.readyState = 3;
            socket.emit('close');
          }
          break;
        case 'attach':
          connection.attach();
          break;
        case 'cancel':
          connection.cancel();
          break;
        case 'disconnect':
          connection.disconnect();
          break;
        case 'output':
          reply({ type: 'output', data: 'x' });
          break;
        case 'error':
          reply({ type: 'error', error: 'terminal session not found' });
          break;
        case 'prompts':
          reply({ type: 'prompts', instruction: 'x\x1b[2J', prompts: [{ text: 'Code: ', echo: false }] });
          break;
        case 'probe-ok-passkeys':
          reply({ type: 'probe-ok', methods: ['publickey', 'password'], passkeys: [{ name: 'laptop' }] });
          break;
        case 'passkey-sign':
          reply({ type: 'passkey-sign', name: 'laptop', credentialId: 'AAAA', rpId: 'localhost', challenge: 'c' + ++requests });
          break;
        case 'touch':
          if (touches.length > 0) touches.shift()();
          break;
        default:
          reply({ type: step, sessionId: 'session-0001' });
      }
    } else if (connection.connected) {
      connection.input(step);
    } else if (connection.state === 'command') {
      for (const action of editor.feed(step)) {
        if (action.type === 'submit' && validCommand(action.line)) connection.probe(action.line.trim());
      }
    } else if (connection.state === 'password') {
      for (const action of password.feed(step)) {
        if (action.type === 'submit' && action.password) connection.password(action.password);
        else connection.cancel();
      }
    } else if (connection.state === 'answering') {
      for (const action of answer.feed(step)) {
        if (action.type === 'submit') connection.answer([action.password]);
        else connection.cancel();
      }
    } else if (connection.state === 'passkey') {
      if (step.includes('\x03')) connection.skipPasskey();
    } else if (step.includes('\x03')) {
      connection.cancel();
    }
    // The page's WebAuthn answers between steps.
    await new Promise((resolve) => setImmediate(resolve));

    if (editor.cursor < 0 || editor.cursor > editor.buffer.length) throw new Error('cursor outside the line');
    if (/[\x00-\x1f\x7f]/.test(editor.buffer)) throw new Error('control character in the line');
    if (/[\x00-\x1f\x7f]/.test(password.value)) throw new Error('control character in the password');
    if (/[\x00-\x1f\x7f]/.test(answer.value)) throw new Error('control character in an answer');
    if (editor.history.length > MAX_HISTORY) throw new Error('history over its limit');
    if (!STATES.includes(connection.state)) throw new Error('unknown state ' + connection.state);
    if (connection.socket && !sockets.includes(connection.socket)) throw new Error('the machine holds a socket it did not open');
  }
  for (const { state, message } of sent) {
    if ((message.type === 'input' || message.type === 'resize') && state !== 'connected') {
      throw new Error(`${message.type} sent in state ${state}`);
    }
  }
  for (const { message, asked: current } of sent) {
    if (message.type === 'passkey-signature' && message.clientDataJSON !== current) {
      throw new Error(`the answer to passkey request ${message.clientDataJSON} went to request ${current}`);
    }
  }
}

function loadCorpus(dir) {
  if (!dir || !fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).map((name) => fs.readFileSync(path.join(dir, name), 'latin1').split('\x00'));
}

const args = parseArgs(process.argv.slice(2));
if (args.run) {
  await runCase(JSON.parse(fs.readFileSync(args.run, 'utf8')).steps);
  console.log('page_fuzz: no failure');
} else {
  const seeds = loadCorpus(args.corpus);
  for (const steps of seeds) await runCase(steps);
  const r = rng(args.seed);
  const deadline = Date.now() + args.seconds * 1000;
  let cases = 0;
  while (Date.now() < deadline) {
    const steps = randomSteps(r, seeds);
    try {
      await runCase(steps);
    } catch (error) {
      const file = path.join(args.artifacts, `crash-page-${args.seed}-${cases}.json`);
      fs.mkdirSync(args.artifacts, { recursive: true });
      fs.writeFileSync(file, JSON.stringify({ error: String(error && error.stack), steps }, null, 1));
      console.log(`page_fuzz: invariant broken: ${error.message}; case written to ${file}`);
      process.exit(1);
    }
    cases += 1;
  }
  console.log(`page_fuzz: seed ${args.seed}, ${cases} cases`);
}
