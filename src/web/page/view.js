// The xterm.js terminal: creation, theme, renderer choice, fitting to its
// element, and the copy and paste keys.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebglAddon } from '@xterm/addon-webgl';

export const SCROLLBACK = 5000;
export const FONT_FAMILY = '"IBM Plex Mono", Menlo, Monaco, Consolas, monospace';

const THEME = {
  background: '#000000',
  foreground: '#d1d5db',
  cursor: '#d1d5db',
  cursorAccent: '#000000',
  selectionBackground: '#4b5563',
  black: '#1f2937',
  red: '#ef4444',
  green: '#22c55e',
  yellow: '#eab308',
  blue: '#3b82f6',
  magenta: '#d946ef',
  cyan: '#06b6d4',
  white: '#d1d5db',
  brightBlack: '#6b7280',
  brightRed: '#f87171',
  brightGreen: '#4ade80',
  brightYellow: '#facc15',
  brightBlue: '#60a5fa',
  brightMagenta: '#e879f9',
  brightCyan: '#22d3ee',
  brightWhite: '#f9fafb',
};

// xterm.js adds <style> elements of its own at run time; under a nonce-only
// style-src they must carry the page's nonce to be applied.
export function nonceStyleElements(doc, nonce) {
  if (!nonce) return;
  const create = doc.createElement;
  doc.createElement = function createElement(name, options) {
    const element = create.call(this, name, options);
    if (String(name).toLowerCase() === 'style') element.setAttribute('nonce', nonce);
    return element;
  };
}

// The WebGL renderer is much faster on a GPU and about ten times slower than
// the DOM renderer on a software rasteriser (SwiftShader, llvmpipe), so it is
// used only when the WebGL context is backed by hardware.
export function webglIsHardware(doc) {
  try {
    const canvas = doc.createElement('canvas');
    const gl = canvas.getContext('webgl2');
    if (!gl) return false;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || '');
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return !/swiftshader|llvmpipe|softpipe|software|basic render/i.test(name);
  } catch (e) {
    return false;
  }
}

function isCopyKey(event, mac) {
  const c = event.key === 'c' || event.key === 'C';
  return c && (mac ? event.metaKey : event.ctrlKey && event.shiftKey);
}

function isPasteKey(event, mac) {
  const v = event.key === 'v' || event.key === 'V';
  return v && (mac ? event.metaKey : event.ctrlKey && event.shiftKey);
}

// Opens the terminal in `element`. Returns { terminal, fit(), renderer }.
export function openTerminal(element, win) {
  const doc = element.ownerDocument;
  const terminal = new Terminal({
    allowProposedApi: true,
    // A steady cursor: the DOM renderer blinks it with an endless CSS animation,
    // which keeps every frame busy and delays each echo by about a frame.
    cursorBlink: false,
    fontFamily: FONT_FAMILY,
    fontSize: 14,
    lineHeight: 1.15,
    scrollback: SCROLLBACK,
    theme: THEME,
    rightClickSelectsWord: false,
  });
  const fitAddon = new FitAddon();
  terminal.loadAddon(fitAddon);
  const unicode = new Unicode11Addon();
  terminal.loadAddon(unicode);
  terminal.unicode.activeVersion = '11';
  terminal.open(element);

  let renderer = 'dom';
  if (webglIsHardware(doc)) {
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => webgl.dispose());
      terminal.loadAddon(webgl);
      renderer = 'webgl';
    } catch (e) {
      renderer = 'dom';
    }
  }

  const mac = /Mac|iPhone|iPad/.test(String(win.navigator.platform || ''));
  terminal.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown') return true;
    if (isCopyKey(event, mac)) {
      // Copies the selection; never reaches the program.
      if (!mac && terminal.hasSelection()) {
        event.preventDefault();
        doc.execCommand('copy');
      } else if (!mac) {
        event.preventDefault();
      }
      return false;
    }
    if (isPasteKey(event, mac)) {
      // The browser's paste follows and goes through xterm.js (bracketed when asked for).
      return false;
    }
    if (event.ctrlKey && !event.shiftKey && !event.altKey && (event.key === 'c' || event.key === 'C') &&
        terminal.hasSelection()) {
      // Ctrl+C with a selection copies it (the browser's own copy) instead of interrupting.
      win.setTimeout(() => terminal.clearSelection(), 0);
      return false;
    }
    return true;
  });

  const fit = () => {
    try {
      fitAddon.fit();
    } catch (e) {
      // An element without a size yet: the next fit catches up.
    }
  };
  fit();
  return { terminal, fit, renderer };
}
