// The terminal page: wires the boot values, the xterm.js view, the local line
// editor, the connection state machine and the panel messages together.
import { parseBootValues, readBootParams, fragmentOf, newSessionId, wsURLs, refreshURL } from './boot.js';
import { LineEditor, PasswordLine, PROMPT, REJECT_TEXT, validCommand } from './lineeditor.js';
import { Connection } from './connection.js';
import {
  KEY_LINE,
  KEY_TOO_LARGE,
  MAX_KEY_BYTES,
  NOT_A_KEY,
  looksLikePrivateKey,
  offerLines,
  promptParts,
  roundLines,
} from './logintext.js';
import { LiveLine } from './liveline.js';
import { postLive, listenForClose } from './parent.js';
import { openTerminal, nonceStyleElements } from './view.js';
import {
  TOUCH_HINT,
  TOUCH_TEXT,
  WORKING_HINT,
  WORKING_TEXT,
  createPasskey,
  parsePasskeyCommand,
  passkeyExchange,
  passkeyUnavailable,
  signWithPasskey,
} from './passkeys.js';
import { Transfer, cwdFromOsc7, filesURLFrom } from './transfer.js';
import { createTransferView } from './transferview.js';

const CONNECTING_TEXT = '[velmora] connecting... ';
const CONNECTING_HINT = '(Ctrl+C to cancel)';
// Modes a program may have left set, turned off when its session ends: mouse
// reporting, bracketed paste, application keys, then a soft reset (which keeps
// the cursor where it is). The alternate screen is left first, without the
// cursor restore of mode 1049, so the shell screen comes back as it was.
const LEAVE_PROGRAM_MODES = '\x1b[?1047l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1l\x1b>\x1b[!p\x1b[0m\x1b[?25h';
const RESIZE_DELAY_MS = 120;

function start(win) {
  const doc = win.document;
  const element = doc.getElementById('terminal');
  if (!element) return;
  const bootBlock = doc.getElementById('boot');
  const boot = parseBootValues(bootBlock ? bootBlock.textContent : '');
  const params = readBootParams(win.location.hash, win.location.search);
  const sessionId = params.sid || newSessionId(win.crypto);

  const script = doc.querySelector('script[nonce]');
  nonceStyleElements(doc, script ? script.nonce || script.getAttribute('nonce') : '');
  const { terminal, fit } = openTerminal(element, win);

  const editor = new LineEditor();
  const passwordLine = new PasswordLine();
  // The login round being answered: its prompts, the answers so far, and the prompt on
  // the answer's line.
  const answerLine = new PasswordLine();
  let asking = null;
  const live = new LiveLine();
  const local = (text) => String(text).replace(/\r?\n/g, '\r\n');

  // A passkey command in progress ({ controller, exchange }), and the login's passkey request.
  let passkeyTask = null;
  let passkeySigning = null;
  // File transfers: the key of the attached session, the shell's directory as it
  // reports it (OSC 7), and the endpoint beside the WebSocket that attached.
  let fileKey = '';
  let cwd = '';
  const urls = () => wsURLs(win.location, boot.token, boot.wsFallback, sessionId);

  const connection = new Connection({
    params,
    sessionId,
    urls,
    fileKey: (key) => {
      fileKey = key;
      if (!key) cwd = '';
    },
    openSocket: (url) => new win.WebSocket(url),
    size: () => ({ cols: terminal.cols, rows: terminal.rows }),
    state: (state) => {
      if (state !== 'answering') {
        asking = null;
        answerLine.value = '';
      }
      if (state !== 'password') passwordLine.value = '';
      drawLive();
      // A re-attached program learns the page's size, and redraws for it.
      if (state === 'connected' && connection.attachOnly) connection.resize(terminal.cols, terminal.rows);
    },
    notice: (text) => notice(text),
    offered: (offer) => writeLines(offerLines(offer)),
    round: (round) => {
      writeLines(roundLines(round));
      if (round.prompts.length === 0) return;
      asking = { round, answers: [], prompt: '' };
      nextPrompt();
    },
    attached: () => {
      terminal.write(live.erase());
      terminal.reset();
      lastSize = { cols: terminal.cols, rows: terminal.rows };
    },
    output: (data) => terminal.write(data),
    closed: (text) => {
      terminal.write(LEAVE_PROGRAM_MODES + '\r\n' + (text ? local(text) + '\r\n' : ''));
    },
    expired: () => {
      terminal.write(live.erase());
      terminal.reset();
      terminal.write(local('[velmora] previous SSH session expired\n'));
    },
    live: (value) => postLive(win, value),
    saveParams: () => {
      try {
        win.history.replaceState(win.history.state, '', fragmentOf(params));
      } catch (e) {
        // The fragment is a convenience; the page works without it.
      }
    },
    reload: () => {
      try {
        win.location.replace(refreshURL(win.location.href, params, Date.now()));
      } catch (e) {
        win.location.reload();
      }
    },
    passkeySite: () => (passkeyUnavailable(win) ? '' : win.location.hostname),
    passkeySign: (request) => signLogin(request),
    passkeyCancel: () => passkeySigning?.abort(),
  });

  function describePasskeyError(e) {
    const name = e && e.name;
    if (name === 'NotAllowedError') return 'passkey: declined, cancelled or timed out';
    if (name === 'InvalidStateError') return 'passkey: this authenticator holds a passkey for this site already';
    if (name === 'SecurityError') return 'passkey: not allowed here (' + (e.message || name) + ')';
    return 'passkey: ' + ((e && e.message) || String(e));
  }

  // The login's request for a touch: the answer for the service.
  async function signLogin(request) {
    const unavailable = passkeyUnavailable(win);
    if (unavailable) {
      notice('[velmora] ' + unavailable);
      return { type: 'passkey-skip', error: unavailable };
    }
    const controller = new AbortController();
    passkeySigning = controller;
    try {
      const signed = await signWithPasskey(win, request, controller.signal);
      return Object.assign({ type: 'passkey-signature' }, signed);
    } catch (e) {
      if (!controller.signal.aborted) notice(describePasskeyError(e));
      return { type: 'passkey-skip', error: (e && e.name) || 'error' };
    } finally {
      if (passkeySigning === controller) passkeySigning = null;
    }
  }

  async function runPasskeyCommand(parsed) {
    if (parsed.error) {
      notice(parsed.error);
      return;
    }
    const unavailable = passkeyUnavailable(win);
    if (unavailable && parsed.action === 'add') {
      notice('[velmora] ' + unavailable);
      return;
    }
    const task = { controller: new AbortController(), exchange: null };
    passkeyTask = task;
    drawLive();
    try {
      let message;
      if (parsed.action === 'add') {
        const made = await createPasskey(win, parsed.name, task.controller.signal);
        message = Object.assign({ type: 'passkey-add', name: parsed.name }, made);
      } else if (parsed.action === 'list') {
        message = { type: 'passkey-list' };
      } else {
        message = { type: 'passkey-remove', name: parsed.name };
      }
      if (task.controller.signal.aborted) return;
      task.exchange = passkeyExchange(
        (url) => new win.WebSocket(url),
        urls(),
        message,
      );
      const answer = await task.exchange.answer;
      if (answer.type === 'cancelled') return;
      if (answer.type === 'error') notice(typeof answer.error === 'string' ? answer.error : 'passkey: failed');
      else if (answer.type === 'passkey-added') {
        notice(`[velmora] passkey ${answer.name} added. Add this line to ~/.ssh/authorized_keys on your server:`);
        notice(String(answer.line || ''));
      } else if (answer.type === 'passkey-removed') {
        notice(`[velmora] passkey ${answer.name} removed (remove its line from authorized_keys on your servers too)`);
      } else if (answer.type === 'passkeys') {
        const keys = Array.isArray(answer.passkeys) ? answer.passkeys : [];
        if (keys.length === 0) notice('[velmora] no passkeys yet: passkey add [NAME] registers one');
        for (const key of keys) notice(`${key.name}  ${key.line}`);
      }
    } catch (e) {
      if (!task.controller.signal.aborted) notice(describePasskeyError(e));
    } finally {
      if (passkeyTask === task) passkeyTask = null;
      drawLive();
    }
  }

  function cancelPasskeyTask() {
    const task = passkeyTask;
    if (!task) return;
    passkeyTask = null;
    task.controller.abort();
    task.exchange?.cancel();
  }

  // The local line of the current state, redrawn in place.
  function drawLive() {
    const cols = terminal.cols;
    if (passkeyTask && connection.state === 'command') {
      const text = WORKING_TEXT + '\x1b[90m' + WORKING_HINT + '\x1b[0m';
      terminal.write(live.draw(text, WORKING_TEXT.length, cols, WORKING_TEXT.length + WORKING_HINT.length));
      return;
    }
    switch (connection.state) {
      case 'passkey': {
        const text = TOUCH_TEXT + '\x1b[90m' + TOUCH_HINT + '\x1b[0m';
        terminal.write(live.draw(text, TOUCH_TEXT.length, cols, TOUCH_TEXT.length + TOUCH_HINT.length));
        break;
      }
      case 'command': {
        const text = PROMPT + editor.buffer;
        terminal.write(live.draw(text, PROMPT.length + editor.cursor, cols));
        break;
      }
      case 'password': {
        const text = 'Password: ' + '*'.repeat(passwordLine.value.length);
        terminal.write(live.draw(text, text.length, cols));
        break;
      }
      case 'answering': {
        if (!asking) break;
        const echo = asking.round.prompts[asking.answers.length].echo;
        const text = asking.prompt + (echo ? answerLine.value : '');
        terminal.write(live.draw(text, text.length, cols));
        break;
      }
      case 'connected':
        terminal.write(live.erase());
        break;
      default: {
        const width = CONNECTING_TEXT.length + CONNECTING_HINT.length;
        const text = CONNECTING_TEXT + '\x1b[90m' + CONNECTING_HINT + '\x1b[0m';
        terminal.write(live.draw(text, CONNECTING_TEXT.length, cols, width));
        break;
      }
    }
  }

  function notice(text) {
    terminal.write(live.erase() + local(text + '\n'));
    if (!connection.connected) drawLive();
  }

  // Lines of the login (made visible before) above the local line.
  function writeLines(lines) {
    if (lines.length === 0) return;
    terminal.write(live.erase() + lines.map((line) => line + '\r\n').join(''));
    if (!connection.connected) drawLive();
  }

  // Shows the round's next prompt: the lines of its text above the answer's line.
  function nextPrompt() {
    const { lines, prompt } = promptParts(asking.round.prompts[asking.answers.length].text);
    asking.prompt = prompt;
    answerLine.value = '';
    writeLines(lines);
  }

  // A private key given at the password line goes to the service once, never shown.
  function useKey(text) {
    if (text.length > MAX_KEY_BYTES) {
      notice(KEY_TOO_LARGE);
      return;
    }
    passwordLine.value = '';
    terminal.write(live.erase() + KEY_LINE + '\r\n');
    connection.key(text);
  }

  function interrupted() {
    terminal.write(live.erase() + '^C\r\n');
  }

  function submitCommand(line) {
    terminal.write(live.commit());
    const trimmed = line.trim();
    if (trimmed === 'clear') {
      terminal.write('\x1b[H\x1b[2J');
      terminal.clear();
      drawLive();
    } else if (parsePasskeyCommand(trimmed)) {
      runPasskeyCommand(parsePasskeyCommand(trimmed));
    } else if (!validCommand(trimmed)) {
      notice(REJECT_TEXT);
    } else {
      connection.probe(trimmed);
    }
  }

  function localInput(data) {
    if (passkeyTask && connection.state === 'command') {
      if (data.includes('\x03')) {
        interrupted();
        cancelPasskeyTask();
        drawLive();
      }
      return;
    }
    switch (connection.state) {
      case 'passkey':
        if (data.includes('\x03')) {
          interrupted();
          connection.skipPasskey();
        }
        break;
      case 'command':
        for (const action of editor.feed(data)) {
          if (action.type === 'submit') submitCommand(action.line);
          else if (action.type === 'interrupt') interrupted();
          if (connection.state !== 'command') return;
        }
        drawLive();
        break;
      case 'password':
        for (const action of passwordLine.feed(data)) {
          if (action.type === 'submit') {
            drawLive();
            terminal.write(live.commit());
            passwordLine.value = '';
            if (action.password === '') {
              notice(REJECT_TEXT);
              connection.cancel();
            } else {
              connection.password(action.password);
            }
            return;
          }
          interrupted();
          connection.cancel();
          return;
        }
        drawLive();
        break;
      case 'answering':
        for (const action of answerLine.feed(data)) {
          if (action.type === 'interrupt') {
            interrupted();
            connection.cancel();
            return;
          }
          drawLive();
          terminal.write(live.commit());
          asking.answers.push(action.password);
          answerLine.value = '';
          if (asking.answers.length < asking.round.prompts.length) {
            nextPrompt();
            continue;
          }
          const answers = asking.answers;
          asking = null;
          connection.answer(answers);
          return;
        }
        drawLive();
        break;
      default:
        if (data.includes('\x03')) {
          interrupted();
          connection.cancel();
        }
        break;
    }
  }

  terminal.onData((data) => {
    if (connection.connected) connection.input(data);
    else localInput(data);
  });
  terminal.onBinary((data) => {
    if (connection.connected) connection.input(data);
  });

  // Before a session is attached, a paste goes into the local line, flattened to one line.
  element.addEventListener(
    'paste',
    (event) => {
      if (connection.connected) return;
      event.preventDefault();
      event.stopPropagation();
      let text = '';
      try {
        text = event.clipboardData ? String(event.clipboardData.getData('text/plain') || '') : '';
      } catch (e) {
        text = '';
      }
      if (connection.state === 'password' && looksLikePrivateKey(text)) {
        useKey(text);
        return;
      }
      const flat = text.replace(/[\x00-\x1f\x7f]/g, '');
      if (flat === '') return;
      if (connection.state === 'command') editor.paste(flat);
      else if (connection.state === 'password') passwordLine.value += flat;
      else if (connection.state === 'answering') answerLine.value += flat;
      else return;
      drawLive();
    },
    true,
  );

  // A key file dropped onto the terminal at the password line. A drop anywhere else is
  // refused too, so that the browser never opens the file in place of the terminal.
  element.addEventListener('dragover', (event) => {
    if (connection.connected) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = connection.state === 'password' ? 'copy' : 'none';
  });
  element.addEventListener('drop', (event) => {
    if (connection.connected) return;
    event.preventDefault();
    event.stopPropagation();
    const files = event.dataTransfer ? event.dataTransfer.files : null;
    if (connection.state !== 'password' || !files || files.length === 0) return;
    const file = files[0];
    if (file.size > MAX_KEY_BYTES) {
      notice(KEY_TOO_LARGE);
      return;
    }
    file
      .text()
      .then((text) => {
        if (connection.state !== 'password') return;
        if (looksLikePrivateKey(text)) useKey(text);
        else notice(NOT_A_KEY);
      })
      .catch(() => notice(NOT_A_KEY));
  });

  // The size the server knows follows the fitted size, once it settles; the
  // connection sends only a size the server does not have yet.
  let resizeTimer = 0;
  terminal.onResize(() => {
    win.clearTimeout(resizeTimer);
    resizeTimer = win.setTimeout(() => {
      if (!connection.connected) return;
      connection.resize(terminal.cols, terminal.rows);
    }, RESIZE_DELAY_MS);
  });
  let fitFrame = 0;
  const refit = () => {
    if (fitFrame) return;
    fitFrame = win.requestAnimationFrame(() => {
      fitFrame = 0;
      fit();
    });
  };
  if (typeof win.ResizeObserver === 'function') new win.ResizeObserver(refit).observe(element);
  win.addEventListener('resize', refit);

  listenForClose(win, () => connection.disconnect());

  terminal.parser.registerOscHandler(7, (data) => {
    cwd = cwdFromOsc7(data);
    return true;
  });
  const attachedURL = () => urls()[Math.min(connection.attempt, urls().length - 1)];
  const transferIO = {
    openSocket: (url) => new win.WebSocket(url),
    filesURL: () => (fileKey ? filesURLFrom(attachedURL(), 'key', fileKey, sessionId) : ''),
    downloadURL: (ticket) => filesURLFrom(attachedURL(), 'ticket', ticket, sessionId, 'http'),
    startDownload: (url, name) => {
      // A navigation of this document, which the service answers with the file as an
      // attachment (or with 204 No Content): either way the terminal stays where it is.
      // In a frame of our own origin the link's download attribute makes it a download
      // whatever the answer; a sandboxed frame's opaque origin ignores it.
      const link = doc.createElement('a');
      link.href = url;
      link.download = name;
      link.rel = 'noopener';
      link.hidden = true;
      doc.body.appendChild(link);
      link.click();
      link.remove();
    },
    update: (transfer) => transfers.show(transfer),
    now: () => Date.now(),
  };
  const dirLabel = () => (cwd ? `${cwd} (the shell's current directory)` : 'your home directory');
  const transfers = createTransferView(doc, {
    pickedFiles: (files) => {
      for (const file of files) new Transfer(transferIO, 'upload', { file, dir: cwd, dirLabel: dirLabel() }).start();
      terminal.focus();
    },
    askForPath: () => transfers.askPath(dirLabel()),
    askedPath: (path) => new Transfer(transferIO, 'download', { path, dir: cwd, dirLabel: dirLabel() }).start(),
    cancel: (transfer) => transfer.cancel(),
    answer: (transfer, replace) => {
      transfer.answer(replace);
      terminal.focus();
    },
    refocus: () => terminal.focus(),
  });
  // Ctrl+Shift+U picks files to upload, Ctrl+Shift+D asks for a file to download; both
  // before xterm.js sees the key.
  element.addEventListener(
    'keydown',
    (event) => {
      if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return;
      const key = String(event.key).toLowerCase();
      if (key !== 'u' && key !== 'd') return;
      event.preventDefault();
      event.stopPropagation();
      if (key === 'u') transfers.pickFiles();
      else transfers.askPath(dirLabel());
    },
    true,
  );
  element.addEventListener('dragover', (event) => {
    if (!event.dataTransfer || !Array.from(event.dataTransfer.types || []).includes('Files')) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  element.addEventListener('drop', (event) => {
    const files = event.dataTransfer ? Array.from(event.dataTransfer.files || []) : [];
    if (!files.length) return;
    event.preventDefault();
    for (const file of files) new Transfer(transferIO, 'upload', { file, dir: cwd, dirLabel: dirLabel() }).start();
  });

  drawLive();
  terminal.focus();
  connection.attach();
}

start(window);
