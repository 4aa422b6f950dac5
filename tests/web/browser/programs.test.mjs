// Full-screen programs, keys, colours, copy and paste, resize and reload in the
// page against the real service and sshd, with tmux as the reference terminal:
// the same command and keystrokes go to a detached tmux session of the page's
// size, and the screens are compared row by row (changing fields masked).
// One browser, one stack and one SSH session serve every case.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openTerminalPanel, waitTerminal } from './browser.mjs';
import { startStack, sshUser, sshPassword } from './stack.mjs';
import { Reference } from './reference.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let stack;
let chrome;
let ui;
let size;
let dir;

// Files the programs open, readable by the test account.
function writeFixtures() {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesslin-programs-'));
  fs.chmodSync(dir, 0o755);
  const lines = [];
  for (let i = 1; i <= 300; i++) lines.push(`line ${i} ${'abcdefghij'.repeat(i % 7)}`);
  fs.writeFileSync(path.join(dir, 'numbers.txt'), lines.join('\n') + '\n');
  fs.writeFileSync(
    path.join(dir, 'keys.py'),
    [
      'import os, termios, tty',
      'old = termios.tcgetattr(0)',
      'tty.setraw(0)',
      "data = b''",
      'try:',
      "    while not data.endswith(b'QQ'):",
      '        data += os.read(0, 1024)',
      'finally:',
      '    termios.tcsetattr(0, termios.TCSADRAIN, old)',
      "print('keys:' + data[:-2].hex())",
      '',
    ].join('\n'),
  );
  fs.mkdirSync(path.join(dir, 'mcdir'));
  for (const name of ['alpha.txt', 'beta.log', 'gamma']) fs.writeFileSync(path.join(dir, 'mcdir', name), name + '\n');
  const stamp = new Date('2024-01-02T03:04:05Z');
  for (const name of ['alpha.txt', 'beta.log', 'gamma', '.']) fs.utimesSync(path.join(dir, 'mcdir', name), stamp, stamp);
  execFileSync('chmod', ['-R', 'a+rwX', dir]);
}

// One page for every case: typing never clicks, since a click would reach the programs
// that read the mouse and end the selections the copy cases make.
async function openSession() {
  const sid = `programs-${process.pid}-${Date.now()}`;
  const session = await openTerminalPanel(chrome, `${stack.panelOrigin}/panel?sid=${sid}&fresh=1`, {
    clickToType: false,
  });
  await session.terminal.click();
  await session.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  await session.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt');
  await session.typeLine(sshPassword);
  await session.waitShellPrompt();
  return session;
}

// The page's terminal size as the remote side sees it.
async function remoteSize() {
  await ui.typeLine('clear; stty size');
  const text = await ui.waitFor((t) => /^\d+ \d+$/m.test(t), 'stty size');
  const [rows, cols] = /^(\d+) (\d+)$/m.exec(text).slice(1).map(Number);
  await ui.waitShellPrompt();
  return { rows, cols };
}

// Starts `command` in the page (after clearing its screen) and in tmux.
async function run(command, env = '') {
  const reference = new Reference({ cols: size.cols, rows: size.rows, command: `${env} ${command}; exec sh`, cwd: dir });
  await ui.typeLine(`cd ${dir}; clear; ${env} ${command}`);
  return reference;
}

function masked(text, masks) {
  let rows = text.split('\n');
  for (const mask of masks) rows = mask(rows);
  return rows;
}

// Waits until the page shows what tmux shows (after masking), else fails with
// both screens. `expect` must match tmux's screen first, so two screens still
// blank while the program starts do not count as the same.
async function sameScreen(reference, what, masks = [], timeoutMs = 15000, expect = /\S/) {
  const deadline = Date.now() + timeoutMs;
  let page;
  let want;
  for (;;) {
    page = masked(await ui.text(), masks);
    want = masked(reference.screen(), masks);
    if (expect.test(want.join('\n')) && JSON.stringify(page) === JSON.stringify(want)) return page;
    if (Date.now() > deadline) break;
    await sleep(100);
  }
  await ui.page.screenshot({ path: path.join(artifacts, `programs-${what.replace(/\W+/g, '-')}.png`) });
  assert.deepEqual(page, want, `${what}: the page differs from tmux`);
  return page;
}

// Both sides take the same keys: text, or named keys such as 'Escape' and 'Control+x'.
async function keys(reference, ...steps) {
  for (const step of steps) {
    if (step.text !== undefined) {
      await ui.page.keyboard.type(step.text);
      reference.type(step.text);
    } else {
      await ui.page.keyboard.press(step);
      reference.press(step);
    }
    await sleep(30);
  }
}

const text = (t) => ({ text: t });
// Masks: drop rows matching a pattern; replace every digit.
const dropRows = (pattern) => (rows) => rows.filter((row) => !pattern.test(row));
const keepRows = (pattern) => (rows) => rows.filter((row) => pattern.test(row));

test.before(async () => {
  writeFixtures();
  stack = await startStack();
  chrome = await launchBrowser();
  ui = await openSession();
  size = await remoteSize();
});

test.after(async () => {
  await chrome?.close();
  await stack?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the page fills its frame and the remote side knows its size', () => {
  assert.ok(size.cols >= 80 && size.rows >= 20, JSON.stringify(size));
});

test('vim: open, scroll, search, insert and Escape, then quit back to the shell screen', async () => {
  const ref = new Reference({ cols: size.cols, rows: size.rows, command: 'echo before-vim; vim -u NONE -i NONE -N -n numbers.txt; exec sh', cwd: dir });
  try {
    await ui.typeLine(`cd ${dir}; clear; echo before-vim; vim -u NONE -i NONE -N -n numbers.txt`);
    await sameScreen(ref, 'vim opened', [], 15000, /numbers\.txt/);
    await keys(ref, text('150G'));
    await sameScreen(ref, 'vim at line 150');
    await keys(ref, text('/line 277'), 'Enter');
    await sameScreen(ref, 'vim search');
    await keys(ref, text('Oinserted text'), 'Escape', text('k'));
    await sameScreen(ref, 'vim after insert and Escape');
    await keys(ref, text(':q!'), 'Enter');
    const shown = await sameScreen(ref, 'shell after vim');
    assert.equal(shown[0], 'before-vim');
  } finally {
    ref.close();
  }
});

test('less and man draw the same pages as tmux', async () => {
  const less = await run('less numbers.txt', 'LESSHISTFILE=-');
  try {
    await sameScreen(less, 'less opened', [], 15000, /line 1 /);
    await keys(less, ' ');
    await sameScreen(less, 'less next page');
    await keys(less, text('/line 200'), 'Enter');
    await sameScreen(less, 'less search');
    await keys(less, text('q'));
    await sameScreen(less, 'shell after less');
  } finally {
    less.close();
  }
  const man = await run('man ls', 'MANPAGER=less LESSHISTFILE=-');
  try {
    await sameScreen(man, 'man page', [], 30000, /LS\(1\)/);
    await keys(man, text('q'));
    await sameScreen(man, 'shell after man');
  } finally {
    man.close();
  }
});

test('nano exits with Ctrl+X', async () => {
  const ref = await run('nano -I -R scratch.txt');
  try {
    await sameScreen(ref, 'nano opened', [], 15000, /scratch\.txt/);
    await keys(ref, text('hello nano'), 'Control+x');
    await sameScreen(ref, 'nano asks to save');
    await keys(ref, text('n'));
    await sameScreen(ref, 'shell after nano');
  } finally {
    ref.close();
  }
});

test('htop draws its header and key bar as tmux does and quits with F10', async () => {
  const ref = await run('htop');
  try {
    // Process rows, meters and times change: only the column header and the key bar are compared.
    const stable = [keepRows(/PID USER|F1Help|F10Quit/), (rows) => rows.map((row) => row.replace(/\s+/g, ' ').trim())];
    const shown = await sameScreen(ref, 'htop', stable, 20000, /F10/);
    assert.equal(shown.length, 2, JSON.stringify(shown));
    await keys(ref, 'F10');
    await ui.waitShellPrompt();
  } finally {
    ref.close();
  }
});

test('tmux inside the session: the prefix key splits the window', async () => {
  // Each side gets a tmux server of its own ($$ differs).
  const prefix = `tesslin-inner-${process.pid}-`;
  const ref = await run(`tmux -u -L "${prefix}$$" -f /dev/null new-session`);
  // The status line shows the session's host and time.
  const masks = [(rows) => rows.slice(0, -1)];
  try {
    await sameScreen(ref, 'inner tmux', masks);
    await keys(ref, 'Control+b', text('%'));
    const shown = await sameScreen(ref, 'inner tmux split', masks);
    assert.ok(shown.some((row) => row.includes('│')), JSON.stringify(shown));
    await keys(ref, text('exit'), 'Enter');
    await sleep(300);
    await keys(ref, text('exit'), 'Enter');
    await ui.waitShellPrompt();
  } finally {
    ref.close();
    // Servers left behind by a failure are stopped through their sockets.
    const uid = execFileSync('id', ['-u', sshUser], { encoding: 'utf8' }).trim();
    const sockets = path.join('/tmp', `tmux-${uid}`);
    for (const name of fs.existsSync(sockets) ? fs.readdirSync(sockets) : []) {
      if (!name.startsWith(prefix)) continue;
      try {
        execFileSync('runuser', ['-u', sshUser, '--', 'tmux', '-L', name, 'kill-server'], { stdio: 'ignore' });
      } catch (e) {
        // Already ended with its last window.
      }
      fs.rmSync(path.join(sockets, name), { force: true });
    }
  }
});

test('mc draws its panels as tmux does and quits with F10', async () => {
  const ref = await run('cd mcdir && LC_ALL=C.UTF-8 mc -u -d');
  try {
    // The hint line is random; the disk's free space is the machine's and may change
    // between the two screens.
    const freeSpace = (rows) => rows.map((row) => row.replace(/[\d.]+\w* \/ [\d.]+\w* \(\d+%\)/g, 'free / total'));
    await sameScreen(ref, 'mc', [dropRows(/Hint:/), freeSpace], 20000, /alpha\.txt/);
    await keys(ref, 'F10');
    await ui.waitShellPrompt();
  } finally {
    ref.close();
  }
});

test('wide and combining characters, a line of exactly the width and the bottom-right cell', async () => {
  const { cols, rows } = size;
  const script =
    `printf '宽字符 ok\\ne\\314\\201 combining\\n'; ` +
    `printf '%${cols}s' '' | tr ' ' '='; printf 'next\\n'; ` +
    `printf '\\033[${rows};${cols}HZ\\033[${rows - 3};1H'`;
  const ref = await run(script, 'LC_ALL=C.UTF-8');
  try {
    const shown = await sameScreen(ref, 'wide, exact width and bottom-right');
    assert.equal(shown[2], '='.repeat(cols));
    assert.equal(shown[3], 'next');
    assert.ok(shown[rows - 1].endsWith('Z'), JSON.stringify(shown));
  } finally {
    ref.close();
  }
});

test('colours and attributes reach the DOM', async () => {
  await ui.typeLine(
    "clear; printf '\\033[31mred\\033[0m \\033[38;5;208morange\\033[0m \\033[38;2;1;2;3mtrue\\033[0m " +
      "\\033[1mbold\\033[0m \\033[3mitalic\\033[0m \\033[4munder\\033[0m \\033[9mstrike\\033[0m \\033[2mdim\\033[0m\\n'",
  );
  await ui.waitFor((t) => t.includes('red orange true bold italic under strike dim'), 'the coloured line');
  const found = await ui.frame().evaluate(() => {
    const spans = [...document.querySelectorAll('#terminal .xterm-rows span')];
    const by = (word) => spans.find((s) => s.textContent === word);
    return {
      red: by('red')?.className,
      orange: by('orange')?.className,
      true: by('true') && getComputedStyle(by('true')).color,
      bold: by('bold')?.className,
      italic: by('italic')?.className,
      under: by('under')?.className,
      strike: by('strike')?.className,
      dim: by('dim')?.className,
    };
  });
  assert.match(found.red, /xterm-fg-1\b/);
  assert.match(found.orange, /xterm-fg-208\b/);
  assert.equal(found.true, 'rgb(1, 2, 3)');
  assert.match(found.bold, /xterm-bold/);
  assert.match(found.italic, /xterm-italic/);
  assert.match(found.under, /xterm-underline/);
  assert.match(found.strike, /xterm-strikethrough/);
  assert.match(found.dim, /xterm-dim/);
  assert.deepEqual(ui.problems, []);
});

test('every key class reaches the shell as xterm sends it', async () => {
  await ui.typeLine(`clear; python3 ${dir}/keys.py`);
  await sleep(500);
  const presses = [
    ['Escape', '1b'],
    ['Control+d', '04'],
    ['Control+z', '1a'],
    ['Control+r', '12'],
    ['Control+a', '01'],
    ['Control+e', '05'],
    ['Control+x', '18'],
    ['Control+b', '02'],
    ['Control+f', '06'],
    ['Control+c', '03'],
    ['Alt+x', '1b78'],
    ['F1', '1b4f50'],
    ['F10', '1b5b32317e'],
    ['F12', '1b5b32347e'],
    ['PageUp', '1b5b357e'],
    ['PageDown', '1b5b367e'],
    ['Insert', '1b5b327e'],
    ['Delete', '1b5b337e'],
    ['Home', '1b5b48'],
    ['ArrowUp', '1b5b41'],
    ['Tab', '09'],
  ];
  for (const [key] of presses) await ui.page.keyboard.press(key);
  await ui.page.keyboard.type('QQ');
  const shown = await ui.waitFor((t) => /keys:[0-9a-f]*/.test(t), 'the key bytes');
  assert.equal(/keys:([0-9a-f]*)/.exec(shown)[1], presses.map((p) => p[1]).join(''));
  await ui.waitShellPrompt();
});

test('the modes a program sets: application cursor keys, bracketed paste, mouse reporting', async () => {
  // keys.py restores the tty but not the terminal's modes; they are reset after it.
  await ui.typeLine(`clear; printf '\\033[?1h\\033[?2004h\\033[?1000h\\033[?1006h'; python3 ${dir}/keys.py; printf '\\033[?1l\\033[?2004l\\033[?1000l\\033[?1006l'`);
  await sleep(500);
  await ui.page.keyboard.press('ArrowUp');
  await ui.frame().evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'pasted');
    document.querySelector('#terminal textarea').dispatchEvent(
      new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }),
    );
  });
  const box = await ui.terminal.locator('.xterm-rows > div').nth(4).boundingBox();
  await ui.page.mouse.click(box.x + 2, box.y + box.height / 2);
  await ui.page.keyboard.type('QQ');
  const shown = await ui.waitFor((t) => /keys:[0-9a-f]*/.test(t), 'the key bytes');
  const bytes = Buffer.from(/keys:([0-9a-f]*)/.exec(shown)[1], 'hex').toString('latin1');
  // Up in application mode, the paste bracketed, a left click at column 1, row 5 and its release.
  assert.equal(bytes, '\x1bOA\x1b[200~pasted\x1b[201~\x1b[<0;1;5M\x1b[<0;1;5m');
  await ui.waitShellPrompt();
});

test('copy and paste: Ctrl+Shift+C and Ctrl+C with a selection copy, Ctrl+Shift+V pastes', async () => {
  await ui.typeLine('clear; echo copy-me-4242');
  const shown = await ui.waitFor((t) => t.split('\n').includes('copy-me-4242'), 'the word to copy');
  const row = shown.split('\n').indexOf('copy-me-4242');
  const box = await ui.terminal.locator('.xterm-rows > div').nth(row).boundingBox();
  await ui.page.mouse.dblclick(box.x + 20, box.y + box.height / 2);
  await ui.page.keyboard.press('Control+Shift+C');
  await ui.page.keyboard.type('echo pasted:');
  await ui.page.keyboard.press('Control+Shift+V');
  await ui.page.keyboard.press('Enter');
  await ui.waitFor((t) => t.split('\n').includes('pasted:copy-me-4242'), 'the pasted word');
  await ui.waitShellPrompt();

  // Ctrl+C with a selection copies instead of interrupting the line being typed.
  await ui.page.keyboard.type('echo again:');
  await ui.page.mouse.dblclick(box.x + 20, box.y + box.height / 2);
  await ui.page.keyboard.press('Control+c');
  await ui.page.keyboard.press('Control+Shift+V');
  await ui.page.keyboard.press('Enter');
  const after = await ui.waitFor((t) => t.split('\n').includes('again:copy-me-4242'), 'the second paste');
  assert.ok(!after.includes('^C'), after);
  await ui.waitShellPrompt();
});

// The remote size once `wanted` holds for it, asking the shell again until it does
// (a resize travels through the page's resize observer, the service and sshd), at most 15 s.
async function remoteSizeOnce(wanted) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const now = await remoteSize();
    if (wanted(now) || Date.now() > deadline) return now;
  }
}

test('a resized frame reaches stty size', async () => {
  await ui.page.evaluate(() => {
    document.getElementById('term').width = 700;
  });
  const after = await remoteSizeOnce((s) => s.cols < size.cols - 10);
  assert.equal(after.rows, size.rows);
  assert.ok(after.cols < size.cols - 10, `${JSON.stringify(after)} after ${JSON.stringify(size)}`);
  await ui.page.evaluate(() => {
    document.getElementById('term').width = 900;
  });
  assert.deepEqual(await remoteSizeOnce((s) => s.cols === size.cols && s.rows === size.rows), size);
});

test('a reload in the middle of vim shows vim again, and it still takes keys', async () => {
  await ui.typeLine(`cd ${dir}; clear; vim -u NONE -i NONE -N -n numbers.txt`);
  await ui.waitFor((t) => t.includes('"numbers.txt"'), 'vim');
  await ui.page.keyboard.type('100G');
  await ui.frame().evaluate(() => location.reload());
  await sleep(500);
  await waitTerminal(ui.terminal);
  const shown = await ui.waitFor((t) => /^line 100 /m.test(t), 'vim after the reload');
  assert.ok(!shown.includes('root@velmora'), shown);
  await ui.page.keyboard.type(':q!');
  await ui.page.keyboard.press('Enter');
  await ui.waitShellPrompt();
  assert.deepEqual(ui.problems, []);
});
