// tmux as the reference terminal: a detached session of a given size runs the
// same command as the page's SSH session, as the same user and with the same
// TERM, takes the same keystrokes, and `capture-pane -p` gives its screen.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sshUser } from './stack.mjs';

let counter = 0;
let configFile = '';

// No status line (the page has none), no wait after Escape (the keys go straight
// to the program, as from the page).
function config() {
  if (!configFile) {
    configFile = path.join(os.tmpdir(), `tesslin-ref-${process.pid}.conf`);
    fs.writeFileSync(configFile, 'set -g status off\nset -g escape-time 0\n');
    process.on('exit', () => fs.rmSync(configFile, { force: true }));
  }
  return configFile;
}

// Keys by their playwright names, as tmux send-keys names them.
const TMUX_KEYS = {
  Enter: 'Enter',
  Escape: 'Escape',
  Tab: 'Tab',
  Backspace: 'BSpace',
  PageUp: 'PPage',
  PageDown: 'NPage',
  Insert: 'IC',
  Delete: 'DC',
  Home: 'Home',
  End: 'End',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
};

export function tmuxKey(key) {
  if (TMUX_KEYS[key]) return TMUX_KEYS[key];
  let m = /^F(\d+)$/.exec(key);
  if (m) return key;
  m = /^Control\+(.)$/.exec(key);
  if (m) return `C-${m[1].toLowerCase()}`;
  m = /^Alt\+(.)$/.exec(key);
  if (m) return `M-${m[1]}`;
  if (key.length === 1) return key;
  throw new Error(`no tmux name for key ${key}`);
}

// The environment the SSH server gives the test account, for the reference side.
export function userEnvironment(extra = {}) {
  return {
    HOME: `/home/${sshUser}`,
    USER: sshUser,
    LOGNAME: sshUser,
    SHELL: '/bin/sh',
    PATH: '/usr/local/bin:/usr/bin:/bin:/usr/games',
    TERM: 'xterm-256color',
    ...extra,
  };
}

export class Reference {
  // Runs `command` (a shell command line, as the test account, in `cwd`) in a
  // detached tmux session of cols x rows.
  constructor({ cols, rows, command, cwd, env = {}, user = sshUser }) {
    counter += 1;
    this.socket = `tesslin-ref-${process.pid}-${counter}`;
    const environment = Object.entries(userEnvironment(env)).map(([k, v]) => `${k}=${v}`);
    const argv = ['runuser', '-u', user, '--', 'env', '-i', ...environment, 'sh', '-c', `cd ${cwd} && ${command}`];
    const quoted = argv.map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
    this.tmux('-f', config(), 'new-session', '-d', '-x', String(cols), '-y', String(rows), quoted);
  }

  tmux(...args) {
    return execFileSync('tmux', ['-u', '-L', this.socket, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  type(text) {
    this.tmux('send-keys', '-l', '--', text);
  }

  press(key) {
    this.tmux('send-keys', tmuxKey(key));
  }

  // The screen as text: trailing blanks of each row and blank rows at the bottom dropped.
  screen() {
    const rows = this.tmux('capture-pane', '-p').split('\n').map((row) => row.trimEnd());
    while (rows.length > 0 && rows[rows.length - 1] === '') rows.pop();
    return rows.join('\n');
  }

  close() {
    try {
      this.tmux('kill-server');
    } catch (e) {
      // Already gone with its last session.
    }
    fs.rmSync(path.join(os.tmpdir(), `tmux-${process.getuid()}`, this.socket), { force: true });
  }
}
