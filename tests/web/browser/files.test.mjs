// File transfers in the page, in headless Chromium against the real service behind
// nginx and a real OpenSSH server with its SFTP subsystem (stack.mjs): a file dropped
// on the terminal and one picked with Ctrl+Shift+U land in the directory the shell
// reported; Ctrl+Shift+D brings a remote file as a browser download with its name and
// bytes; the progress line and its cancel; a frame without allow-downloads says so.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { launchBrowser, openTerminalPanel } from './browser.mjs';
import { startStack, sshUser, sshPassword } from './stack.mjs';

let stack;
let chrome;
let remoteDir;
let counter = 0;

test.before(async () => {
  stack = await startStack();
  chrome = await launchBrowser();
  remoteDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesslin-files-browser-'));
  execFileSync('chown', [`${sshUser}:`, remoteDir]);
  fs.chmodSync(remoteDir, 0o755);
});

test.after(async () => {
  await chrome?.close();
  await stack?.stop();
  if (remoteDir) fs.rmSync(remoteDir, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(100);
  }
}

// A logged-in terminal whose shell has reported `remoteDir` as its directory (OSC 7).
async function openShell(t, { downloads = false } = {}) {
  counter += 1;
  const sid = `files-${process.pid}-${Date.now()}-${counter}`;
  const url = `${stack.panelOrigin}/panel?sid=${sid}&fresh=1${downloads ? '&downloads=1' : ''}`;
  const ui = await openTerminalPanel(chrome, url, { t });
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  await ui.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt');
  await ui.page.keyboard.type(sshPassword);
  await ui.page.keyboard.press('Enter');
  await ui.waitShellPrompt();
  // The marker is the shell's answer, not the echo of the typed line (which holds
  // "cd-$((1+1))-done"): by then the OSC 7 report before it has been read.
  await ui.typeLine(`cd ${remoteDir} && printf '\\033]7;file://%s%s\\033\\\\' "$(hostname)" "$PWD" && echo cd-$((1+1))-done`);
  await ui.waitText('cd-2-done');
  ui.lines = () => ui.frame().evaluate(() => Array.from(document.querySelectorAll('#transfers .transfer .text'), (n) => n.textContent));
  ui.waitLine = (pattern, timeoutMs) =>
    until(`a transfer line matching ${pattern}`, async () => (await ui.lines()).find((line) => pattern.test(line)), timeoutMs);
  return ui;
}

test('a file dropped on the terminal lands in the shell\'s directory', async (t) => {
  const ui = await openShell(t);
  await ui.frame().evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['dropped bytes\n'], 'dropped file.txt', { type: 'text/plain' }));
    const target = document.getElementById('terminal');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  });
  const line = await ui.waitLine(/^✓ uploaded dropped file\.txt/);
  assert.match(line, new RegExp(`to ${remoteDir}/dropped file\\.txt$`));
  assert.equal(fs.readFileSync(path.join(remoteDir, 'dropped file.txt'), 'utf8'), 'dropped bytes\n');
  assert.deepEqual(ui.problems, []);
});

test('Ctrl+Shift+U opens the picker and the picked file is uploaded', async (t) => {
  const ui = await openShell(t);
  const local = path.join(stack.dir, 'picked.bin');
  fs.writeFileSync(local, Buffer.alloc(300000, 7));
  const chooser = ui.page.waitForEvent('filechooser');
  await ui.page.keyboard.press('Control+Shift+U');
  await (await chooser).setFiles(local);
  await ui.waitLine(/^✓ uploaded picked\.bin \(293 KiB\)/);
  assert.ok(fs.readFileSync(path.join(remoteDir, 'picked.bin')).equals(fs.readFileSync(local)));
});

test('Ctrl+Shift+D brings a remote file as a download with its name and bytes', async (t) => {
  const ui = await openShell(t, { downloads: true });
  const content = Buffer.from(Array.from({ length: 200000 }, (_, i) => (i * 31) & 0xff));
  fs.writeFileSync(path.join(remoteDir, 'backup ü.tar'), content);
  const download = ui.page.waitForEvent('download');
  await ui.page.keyboard.press('Control+Shift+D');
  await ui.frame().locator('#files-ask input').fill('backup ü.tar');
  await ui.frame().locator('#files-ask input').press('Enter');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'backup ü.tar');
  const saved = await file.path();
  assert.ok(fs.readFileSync(saved).equals(content));
  await ui.waitLine(/^✓ downloaded .*backup ü\.tar \(195 KiB\)/);
  // The terminal still takes keys afterwards.
  await ui.typeLine('echo after-download-$((6*7))');
  await ui.waitText('after-download-42');
});

test('the progress line shows how far an upload is, and Esc on it cancels it without leftovers', async (t) => {
  const ui = await openShell(t);
  await ui.frame().evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(512 << 20)], 'huge.bin'));
    document
      .getElementById('terminal')
      .dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  const progress = await ui.waitLine(/^↑ huge\.bin · .* of 512 MiB · \d+% · .*\/s · .* left$/);
  assert.ok(progress);
  await ui.frame().locator('#transfers .transfer').first().focus();
  await ui.page.keyboard.press('Escape');
  await ui.waitLine(/^✗ huge\.bin: cancelled$/);
  await until('the partial file to go', () => !fs.readdirSync(remoteDir).some((n) => n.startsWith('huge.bin')));
});

test('a frame without allow-downloads is told plainly that it blocks downloads', async (t) => {
  const ui = await openShell(t, { downloads: false });
  fs.writeFileSync(path.join(remoteDir, 'blocked.txt'), 'nope\n');
  await ui.page.keyboard.press('Control+Shift+D');
  await ui.frame().locator('#files-ask input').fill('blocked.txt');
  await ui.frame().locator('#files-ask input').press('Enter');
  // Chromium still asks for the file, and drops the answer once it sees an attachment.
  const line = await ui.waitLine(/blocks downloads/, 40000).catch(async (e) => {
    throw new Error(`${e.message}; lines: ${JSON.stringify(await ui.lines())}`);
  });
  assert.match(line, /allow-downloads/);
});
