// Loads the terminal page's script into a fresh vm context with small stand-ins
// for the browser objects it touches, so its functions and state can be driven
// and inspected from node's test runner.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pagePath = path.resolve(here, '../../../src/web/terminal.html');

export function pageScript() {
  const html = fs.readFileSync(pagePath, 'utf8');
  const match = html.match(/<script nonce="__CSP_NONCE__">([\s\S]*?)<\/script>/);
  if (!match) throw new Error('no script element in ' + pagePath);
  return match[1];
}

class FakeEventTarget {
  constructor() {
    this.listeners = new Map();
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  dispatch(type, event = {}) {
    for (const fn of this.listeners.get(type) || []) fn(event);
    return event;
  }
}

// A WebSocket the test plays the server side of.
export class FakeWebSocket extends FakeEventTarget {
  constructor(url, registry) {
    super();
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closedByPage = false;
    registry.push(this);
  }
  send(text) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closedByPage = true;
    if (this.readyState === 3) return;
    this.readyState = 3;
    // Browsers deliver the close event later; the page must ignore it.
    queueMicrotask(() => this.dispatch('close', { code: 1005 }));
  }
  // Server side.
  open() {
    this.readyState = 1;
    this.dispatch('open', {});
  }
  receive(message) {
    this.dispatch('message', { data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  serverClose(code = 1000) {
    this.readyState = 3;
    this.dispatch('close', { code });
  }
  fail() {
    this.readyState = 3;
    this.dispatch('error', {});
    this.dispatch('close', { code: 1006 });
  }
}

// Values from the page's realm are copied so that deepEqual compares plain data.
function copyOut(value) {
  return value !== null && typeof value === 'object' ? JSON.parse(JSON.stringify(value)) : value;
}

function keyEvent(key, mods = {}) {
  return {
    key,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    altKey: !!mods.alt,
    shiftKey: !!mods.shift,
    defaultPrevented: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
  };
}

// Options: url, token, fallback, framed, width/height of the terminal element,
// innerWidth/innerHeight, randomUUID (false to remove it), autoFrames.
export function loadPage(options = {}) {
  const url = new URL(options.url ?? 'https://terminal.test/launch?token=abc');
  const sockets = [];
  const frames = [];
  const replaced = [];
  const posted = [];
  let reloads = 0;
  let draws = 0;

  const location = {
    get href() {
      return url.href;
    },
    get protocol() {
      return url.protocol;
    },
    get host() {
      return url.host;
    },
    get search() {
      return url.search;
    },
    get hash() {
      return url.hash;
    },
    replace(target) {
      replaced.push(String(target));
    },
    reload() {
      reloads += 1;
    },
  };
  const historyStub = {
    state: null,
    replaceState(state, title, target) {
      const next = new URL(target, url.href);
      url.href = next.href;
      this.state = state;
    },
  };

  const element = new FakeEventTarget();
  let innerHTML = '';
  Object.assign(element, {
    scrollTop: 0,
    scrollHeight: 1000,
    clientWidth: options.width ?? 1024,
    clientHeight: options.height ?? 600,
    focused: 0,
    focus() {
      this.focused += 1;
    },
  });
  Object.defineProperty(element, 'innerHTML', {
    get: () => innerHTML,
    set: (value) => {
      draws += 1;
      innerHTML = value;
    },
  });

  const parent = {
    postMessage(message, origin) {
      posted.push({ message: JSON.parse(JSON.stringify(message)), origin });
    },
  };

  const win = new FakeEventTarget();
  const sandbox = win;
  Object.assign(sandbox, {
    innerWidth: options.innerWidth ?? 1280,
    innerHeight: options.innerHeight ?? 720,
    location,
    history: historyStub,
    document: {
      getElementById: (id) => (id === 'terminal' ? element : null),
    },
    WebSocket: class extends FakeWebSocket {
      constructor(target) {
        super(target, sockets);
      }
    },
    crypto: options.randomUUID === false ? {} : { randomUUID: () => '123e4567-e89b-42d3-a456-426614174000' },
    requestAnimationFrame: (fn) => {
      frames.push(fn);
      return frames.length;
    },
    setTimeout,
    queueMicrotask,
    console,
    URL,
    URLSearchParams,
  });
  sandbox.window = sandbox;
  sandbox.parent = options.framed ? parent : sandbox;

  const context = vm.createContext(sandbox);
  let script = pageScript();
  script = script.replace('__TOKEN__', options.token ?? 'tok.en-1').replace('__WS_FALLBACK__', options.fallback ?? '');
  vm.runInContext(script, context, { filename: 'terminal.html' });

  const page = {
    context,
    element,
    sockets,
    replaced,
    posted,
    location,
    get reloads() {
      return reloads;
    },
    get draws() {
      return draws;
    },
    get pendingFrames() {
      return frames.length;
    },
    // Reads or writes page state by name (top-level let/const included).
    get: (name) => copyOut(vm.runInContext(name, context)),
    set: (name, value) => {
      context.__value = value;
      vm.runInContext(`${name} = __value`, context);
    },
    call: (name, ...args) => copyOut(context[name](...args)),
    flushFrames() {
      while (frames.length) frames.shift()(16);
    },
    html() {
      page.flushFrames();
      return element.innerHTML;
    },
    // The element's text as the user sees it.
    text() {
      return page
        .html()
        .replace(/<[^>]*>/g, '')
        .replace(/&lt;/g, '<')
        .replace(/&gt;/g, '>')
        .replace(/&amp;/g, '&');
    },
    load() {
      win.dispatch('load', {});
    },
    resize(width, height) {
      element.clientWidth = width;
      element.clientHeight = height;
      win.dispatch('resize', {});
    },
    postFromParent(data, fromParent = true) {
      win.dispatch('message', { data, source: fromParent ? sandbox.parent : {} });
    },
    key(key, mods) {
      return element.dispatch('keydown', keyEvent(key, mods));
    },
    type(text) {
      for (const ch of text) page.key(ch);
    },
    paste(text) {
      const event = keyEvent('');
      event.clipboardData = { getData: (kind) => (kind === 'text/plain' ? text : '') };
      return element.dispatch('paste', event);
    },
    lastSocket() {
      return sockets[sockets.length - 1];
    },
    // Puts the page in the connected state with a given screen size.
    connectWithSize(cols, rows) {
      page.set('connected', true);
      page.set('inputMode', 'connected');
      page.call('initViewport', cols, rows);
    },
  };
  return page;
}

export const tick = () => new Promise((resolve) => setImmediate(resolve));
