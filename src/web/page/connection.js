// The connection flow as an explicit state machine.
//
//   command ──submit──▶ probing ──probe-ok──▶ password ──password or key──▶ connecting ──connected──▶ connected
//      ▲                  │ (socket fails: next endpoint, then one reload for a fresh token)  ▲ │           │
//      │                                                                   answers│ │prompts  │
//      │                                                                        answering      │
//      └──────── error, close, Ctrl+C, the panel's close message ◀──────────────────────────────┘
//   start with a session id and without fresh: attaching ──connected──▶ connected (the replay follows)
//   with passkeys for the page's site: probe-ok ──▶ connecting at once (no password line);
//   connecting ──passkey-sign──▶ passkey ──signed, or skipped with Ctrl+C──▶ connecting
//
// The machine talks to the world only through `io`, so tests drive it with
// stand-ins:
//   io.urls()               WebSocket URLs to try, in order
//   io.openSocket(url)      a WebSocket (or anything with its events and methods)
//   io.params               { sid, rt, fresh }: the fragment parameters, updated here
//   io.sessionId            the terminal session id
//   io.size()               { cols, rows } of the terminal
//   io.state(state)         the state changed (the page redraws its local line)
//   io.offered(offer)       probe-ok: { methods, banner, newHostKey, passkeys } of the server, before the
//                           password line (passkeys: the names of the passkeys the service offers first)
//   io.round(round)         a login round: { name, instruction, prompts: [{ text, echo }] }; with prompts,
//                           the page collects one answer per prompt and calls answer()
//   io.notice(text)         a local notice line ('\n' separated)
//   io.attached()           a session is attached: the terminal starts afresh
//   io.output(data)         remote output
//   io.closed(text)         the attached session ended; text is the notice for it
//   io.expired()            the previous session is gone
//   io.live(value)          the parent frame's live signal
//   io.saveParams()         write io.params back to the fragment
//   io.reload()             reload the page for a fresh token
//   io.passkeySite()        the RP id for passkey logins, '' where passkeys cannot be used
//   io.passkeySign(request) a Promise of the answer to a passkey-sign request
//   io.passkeyCancel()      abort a passkey request in progress
//   io.fileKey(key)         (optional) the attachment's key for file transfers; '' once
//                           the session is no longer attached

export const STATES = ['command', 'probing', 'password', 'connecting', 'answering', 'passkey', 'attaching', 'connected'];

const CONNECTING_STATES = new Set(['probing', 'connecting', 'attaching']);

export const NOTICES = {
  retrying: '[velmora] retrying tunnel...',
  tunnelFailed:
    '[velmora] terminal tunnel failed after retry — if this keeps happening, close and reopen the terminal window to refresh the session token',
  connectionError: '[velmora] connection error',
  closedBeforeAuth: '[velmora] connection closed before authentication',
  notReady: '[velmora] terminal tunnel is not ready, retry command',
  sessionClosed: '[velmora] session closed',
  expired: '[velmora] previous SSH session expired',
};

export class Connection {
  constructor(io) {
    this.io = io;
    this.state = 'command';
    this.socket = null;
    this.command = '';
    this.attempt = 0;
    this.intentional = false;
  }

  // True while keys belong to the remote shell.
  get connected() {
    return this.state === 'connected';
  }

  get connectingNow() {
    return CONNECTING_STATES.has(this.state);
  }

  setState(state) {
    if (this.state === state) return;
    if (this.state === 'connected' && this.io.fileKey) this.io.fileKey('');
    this.state = state;
    this.io.state(state);
  }

  // A command line was accepted by the line editor.
  probe(command) {
    if (this.state !== 'command') return;
    this.command = command;
    this.begin('probing');
  }

  // Re-attaches to the session named in the fragment, if there is one to re-attach to.
  attach() {
    const { sid, fresh } = this.io.params;
    if (this.state !== 'command' || !sid || fresh) return false;
    this.command = '';
    this.begin('attaching');
    return true;
  }

  begin(state) {
    this.intentional = false;
    this.attempt = 0;
    this.attachOnly = state === 'attaching';
    // The size the server has: unknown until a connect or a resize tells it.
    this.serverSize = null;
    this.setState(state);
    this.openNext();
  }

  // The password line was submitted.
  password(password) {
    this.sendConnect({ password });
  }

  // A private key was pasted or dropped at the password line: it is sent once, instead
  // of a password.
  key(privateKey) {
    this.sendConnect({ privateKey });
  }

  sendConnect(secret) {
    if (this.state !== 'password') return;
    if (!this.socket || this.socket.readyState !== 1) {
      this.io.notice(NOTICES.notReady);
      this.toCommand();
      return;
    }
    this.setState('connecting');
    const size = this.io.size();
    this.serverSize = { cols: size.cols, rows: size.rows };
    this.send('connect', {
      sessionId: this.io.sessionId,
      command: this.command,
      ...secret,
      cols: size.cols,
      rows: size.rows,
    });
  }

  // The answers of the round being asked, one per prompt.
  answer(answers) {
    if (this.state !== 'answering') return;
    this.setState('connecting');
    this.send('answers', { answers });
  }

  // Ctrl+C while a passkey is asked for: the login goes on without it.
  skipPasskey() {
    if (this.state !== 'passkey') return;
    this.io.passkeyCancel();
    this.setState('connecting');
    this.send('passkey-skip', {});
  }

  // Ctrl+C before a session is attached.
  cancel() {
    if (this.state === 'password') {
      this.closeSocket();
      this.toCommand();
      return;
    }
    if (this.state === 'answering' || this.state === 'passkey') {
      if (this.state === 'passkey') this.io.passkeyCancel();
      this.intentional = true;
      this.closeSocket();
      this.io.live(false);
      this.toCommand();
      return;
    }
    if (!this.connectingNow) return;
    this.intentional = true;
    this.closeSocket();
    this.io.live(false);
    this.toCommand();
  }

  // The panel asked the terminal to close.
  disconnect() {
    this.intentional = true;
    this.io.live(false);
    this.send('disconnect', { sessionId: this.io.sessionId });
    this.closeSocket();
    if (this.state === 'connected') this.io.closed('');
    this.toCommand();
  }

  input(data) {
    if (this.state === 'connected') this.send('input', { data });
  }

  // Tells the server a new size; the size it already has is not sent again (a
  // re-attached session's size is unknown, so its first resize always goes).
  resize(cols, rows) {
    if (this.state !== 'connected') return;
    const known = this.serverSize;
    if (known && known.cols === cols && known.rows === rows) return;
    this.serverSize = { cols, rows };
    this.send('resize', { cols, rows });
  }

  send(type, payload) {
    const socket = this.socket;
    if (!socket || socket.readyState !== 1) return;
    try {
      socket.send(JSON.stringify(Object.assign({ type }, payload)));
    } catch (e) {
      // A socket that fails while sending reports through its close event.
    }
  }

  closeSocket() {
    const socket = this.socket;
    this.socket = null;
    if (!socket) return;
    try {
      socket.close();
    } catch (e) {
      // Already closed.
    }
  }

  toCommand() {
    this.command = '';
    this.setState('command');
  }

  openNext() {
    const urls = this.io.urls();
    if (this.attempt >= urls.length) {
      // Every endpoint failed before the service answered. An expired token
      // looks exactly like this, so reload once through the panel for a new one.
      if (!this.io.params.rt) {
        this.io.params.rt = true;
        this.io.reload();
        return;
      }
      if (this.attachOnly) {
        this.io.live(false);
        this.io.expired();
      } else {
        this.io.notice(NOTICES.tunnelFailed);
      }
      this.toCommand();
      return;
    }
    this.closeSocket();
    let socket;
    try {
      socket = this.io.openSocket(urls[this.attempt]);
    } catch (e) {
      this.retry();
      return;
    }
    this.socket = socket;
    // Events of a socket that was closed or replaced since are ignored.
    socket.addEventListener('open', () => {
      if (socket !== this.socket) return;
      if (this.attachOnly) this.send('attach', { sessionId: this.io.sessionId });
      else {
        // The page's site: the service offers the user's passkeys for it.
        const site = this.io.passkeySite ? this.io.passkeySite() : '';
        this.send('probe', { command: this.command, sessionId: this.io.sessionId, ...(site ? { rpId: site } : {}) });
      }
    });
    socket.addEventListener('message', (event) => {
      if (socket === this.socket) this.message(event.data);
    });
    socket.addEventListener('close', () => {
      if (socket === this.socket) this.socketClosed();
    });
    socket.addEventListener('error', () => {
      if (socket !== this.socket || this.intentional) return;
      if (this.connectingNow) this.io.notice(NOTICES.connectionError);
    });
  }

  retry() {
    this.attempt += 1;
    if (this.attempt < this.io.urls().length) this.io.notice(NOTICES.retrying);
    this.openNext();
  }

  socketClosed() {
    this.socket = null;
    if (this.connectingNow) {
      this.retry();
      return;
    }
    if (this.state === 'connected') {
      if (this.intentional) this.io.live(false);
      this.io.closed(NOTICES.sessionClosed);
    } else if (this.state === 'password' || this.state === 'answering' || this.state === 'passkey') {
      if (this.state === 'passkey') this.io.passkeyCancel();
      this.io.notice(NOTICES.closedBeforeAuth);
    }
    this.toCommand();
  }

  message(data) {
    let message;
    try {
      message = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    switch (message.type) {
      case 'error': {
        const text = typeof message.error === 'string' ? message.error : '';
        const wasConnected = this.state === 'connected';
        this.closeSocket();
        if (this.attachOnly && text.toLowerCase().includes('terminal session not found')) {
          // The service answered, so the token is good.
          this.io.params.rt = false;
          this.io.live(false);
          this.io.expired();
        } else if (wasConnected) {
          this.io.closed(text);
        } else if (text !== '') {
          this.io.notice(text);
        }
        this.toCommand();
        break;
      }
      case 'probe-ok': {
        if (this.state !== 'probing') break;
        const offer = {
          methods: Array.isArray(message.methods) ? message.methods.filter((m) => typeof m === 'string') : [],
          banner: typeof message.banner === 'string' ? message.banner : '',
          newHostKey: typeof message.newHostKey === 'string' ? message.newHostKey : '',
          passkeys: Array.isArray(message.passkeys)
            ? message.passkeys.filter((p) => p && typeof p.name === 'string').map((p) => p.name)
            : [],
        };
        this.io.offered(offer);
        this.setState('password');
        // A server that asks for nothing, or passkeys to offer first: connect at once.
        if ((offer.methods.length === 1 && offer.methods[0] === 'none') || offer.passkeys.length > 0) this.password('');
        break;
      }
      case 'passkey-sign': {
        if (this.state !== 'connecting' || this.attachOnly) break;
        if (!this.io.passkeySign) {
          this.send('passkey-skip', {});
          break;
        }
        const socket = this.socket;
        // An answer that comes after its request was skipped is not the next request's.
        const request = (this.passkeyRequests = (this.passkeyRequests || 0) + 1);
        this.setState('passkey');
        Promise.resolve(this.io.passkeySign(message)).then((answer) => {
          if (this.socket !== socket || this.state !== 'passkey' || this.passkeyRequests !== request) return;
          this.setState('connecting');
          const { type, ...payload } = answer;
          this.send(type, payload);
        });
        break;
      }
      case 'prompts': {
        if (this.state !== 'connecting' || this.attachOnly) break;
        const prompts = Array.isArray(message.prompts)
          ? message.prompts
              .filter((p) => p && typeof p === 'object')
              .map((p) => ({ text: typeof p.text === 'string' ? p.text : '', echo: p.echo === true }))
          : [];
        const round = {
          name: typeof message.name === 'string' ? message.name : '',
          instruction: typeof message.instruction === 'string' ? message.instruction : '',
          prompts,
        };
        this.io.round(round);
        if (prompts.length > 0) this.setState('answering');
        break;
      }
      case 'connected':
        if (this.state !== 'connecting' && this.state !== 'attaching') break;
        this.intentional = false;
        this.io.params.rt = false;
        this.io.params.fresh = false;
        this.io.saveParams();
        this.io.attached();
        this.setState('connected');
        this.io.live(true);
        break;
      case 'output':
        if (this.state === 'connected' && typeof message.data === 'string') this.io.output(message.data);
        break;
      case 'file-key':
        if (this.state === 'connected' && typeof message.data === 'string' && this.io.fileKey) {
          this.io.fileKey(message.data);
        }
        break;
      default:
        break;
    }
  }
}
