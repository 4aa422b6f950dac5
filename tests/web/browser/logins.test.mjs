// Logins in the page, key by key in headless Chromium, against real OpenSSH servers behind
// the real service (stack.mjs): a TOTP second factor, a pasted key, a dropped key file, a
// wrong passphrase and then the right one, a wrong password and then the right one, Ctrl+C
// at a prompt, a banner, an expired password changed in the page, and a changed host key
// refused before the password line. Each login is one connection in the server's log.
// Needs root (accounts, PAM files), sshd, oathtool and a build (TESSLIN_BUILD_DIR).
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { launchBrowser, openTerminalPanel } from './browser.mjs';
import { startStack, startSshd, sshUser, sshPassword } from './stack.mjs';

const PROMPT = 'root@velmora:~# ';
let stack;
let chrome;
let counter = 0;
const servers = {};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function makeKey(dir, name, passphrase) {
  const file = path.join(dir, name);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-C', name, '-f', file]);
  return { file, text: fs.readFileSync(file, 'utf8'), pub: fs.readFileSync(file + '.pub', 'utf8').trim() };
}

// The account whose password has expired: made when missing, its password set anew and
// expired on every run. It is not the native tests' expired account, whose password
// they set anew while these tests may be running.
function expiredAccount() {
  const name = 'tesslinexpiredweb';
  const password = 'Expired-' + crypto.randomBytes(6).toString('hex');
  try {
    execFileSync('id', ['-u', name], { stdio: 'ignore' });
  } catch {
    try {
      execFileSync('useradd', ['-m', '-s', '/bin/sh', name], { stdio: 'ignore' });
    } catch {
      execFileSync('id', ['-u', name], { stdio: 'ignore' });
    }
  }
  execFileSync('chpasswd', { input: `${name}:${password}\n`, stdio: ['pipe', 'ignore', 'ignore'] });
  execFileSync('chage', ['-d', '0', name]);
  return { name, password };
}

test.before(async () => {
  stack = await startStack();
  chrome = await launchBrowser();
  const dir = stack.dir;
  servers.totpSecret = crypto.randomBytes(20).toString('hex');
  fs.writeFileSync(path.join(dir, 'users.oath'), `HOTP/T30 ${sshUser} - ${servers.totpSecret}\n`);
  servers.totp = await startSshd(dir, {
    name: 'totp',
    password: false,
    kbdint: true,
    banner: 'Authorised use only.\nAll sessions are \x1b[31mrecorded\x1b[0m.\n',
    pamStack:
      'auth required pam_unix.so\n' +
      `auth required pam_oath.so usersfile=${path.join(dir, 'users.oath')} window=4\n` +
      'account required pam_unix.so\nsession required pam_permit.so\n',
  });
  servers.plainKey = makeKey(dir, 'user_plain', '');
  servers.lockedKey = makeKey(dir, 'user_locked', 'open sesame');
  servers.keys = await startSshd(dir, {
    name: 'keys',
    password: false,
    authorizedKeys: [servers.plainKey.pub, servers.lockedKey.pub],
  });
  servers.expired = expiredAccount();
  servers.expiring = await startSshd(dir, {
    name: 'expiring',
    password: false,
    kbdint: true,
    account: servers.expired.name,
    pamStack:
      'auth required pam_unix.so\naccount required pam_unix.so\npassword required pam_unix.so yescrypt\n' +
      'session required pam_permit.so\n',
  });
});

test.after(async () => {
  await chrome?.close();
  for (const name of ['totp', 'keys', 'expiring', 'moved']) await servers[name]?.stop();
  await stack?.stop();
});

async function openPanel(t) {
  counter += 1;
  const sid = `logins-${process.pid}-${Date.now()}-${counter}`;
  const ui = await openTerminalPanel(chrome, `${stack.panelOrigin}/panel?sid=${sid}&fresh=1`, { t });
  return Object.assign(ui, {
    received: () => ui.page.evaluate(() => window.received),
    async paste(text) {
      await ui.frame().evaluate((data) => {
        const transfer = new DataTransfer();
        transfer.setData('text/plain', data);
        document
          .querySelector('#terminal textarea')
          .dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
      }, text);
    },
    async drop(name, text) {
      await ui.frame().evaluate(
        ([fileName, content]) => {
          const transfer = new DataTransfer();
          transfer.items.add(new File([content], fileName, { type: 'application/octet-stream' }));
          const target = document.getElementById('terminal');
          for (const type of ['dragover', 'drop']) {
            target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
          }
        },
        [name, text],
      );
    },
    async typeSecret(text) {
      await ui.page.keyboard.type(text);
      await ui.page.keyboard.press('Enter');
    },
  });
}

const endsWith = (ending) => (text) => text.trimEnd().endsWith(ending);
const totpCode = () => execFileSync('/usr/bin/oathtool', ['--totp', servers.totpSecret]).toString().trim();

test('a TOTP second factor: the banner, the password, then the code, on one connection', async (t) => {
  const ui = await openPanel(t);
  const before = servers.totp.connections();
  await ui.typeLine(`ssh -p ${servers.totp.port} ${sshUser}@127.0.0.1`);
  const atPassword = await ui.waitFor(endsWith('Password:'), 'the password prompt');
  // The banner comes first, its escape sequences shown, not obeyed.
  assert.match(atPassword, /Authorised use only\.\nAll sessions are \^\[\[31mrecorded\^\[\[0m\.\n/);
  assert.match(
    atPassword.replace(/\n/g, ''),
    /\[velmora\] first connection to this server: its host key ssh-ed25519:SHA256:\S+ is now pinned/,
  );
  await ui.typeSecret(sshPassword);
  await ui.waitFor((text) => /One-time password \(OATH\) for `tesslintest': $/.test(text.trimEnd() + ' '), 'the code prompt');
  await ui.typeSecret(totpCode());
  await ui.waitShellPrompt();
  assert.equal(servers.totp.connections() - before, 1, 'one connection for the probe and the login');
  const shown = await ui.text();
  assert.ok(!shown.includes(sshPassword), 'the password is never shown');
  await ui.page.screenshot({ path: path.join('artifacts', 'logins-totp.png') });
});

test('Ctrl+C at a prompt of the server cancels the login', async (t) => {
  const ui = await openPanel(t);
  await ui.typeLine(`ssh -p ${servers.totp.port} ${sshUser}@127.0.0.1`);
  await ui.waitFor(endsWith('Password:'), 'the password prompt');
  await ui.typeSecret(sshPassword);
  await ui.waitText('One-time password');
  await ui.page.keyboard.type('12');
  await ui.page.keyboard.press('Control+c');
  await ui.waitFor(endsWith('^C\n' + PROMPT.trimEnd()), 'the local prompt after ^C');
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: false }]);
});

test('a pasted private key logs in to a server that takes only keys, and is never shown', async (t) => {
  const ui = await openPanel(t);
  await ui.typeLine(`ssh -p ${servers.keys.port} ${sshUser}@127.0.0.1`);
  const atPassword = await ui.waitFor(endsWith('Password:'), 'the password prompt');
  assert.match(atPassword, /this server accepts only public keys: paste a private key here, or drop a key file/);
  await ui.paste(servers.plainKey.text);
  // Until the session starts afresh the line says what was given, and never the key.
  const keyLine = servers.plainKey.text.split('\n')[1];
  const given = await ui.text();
  assert.ok(!given.includes(keyLine.slice(0, 20)), 'no part of the key is written');
  if (!given.trimEnd().endsWith('$')) assert.match(given, /Password: \(private key\)\n/);
  await ui.waitShellPrompt();
});

test('a dropped key file asks for its passphrase, a wrong one again, then logs in', async (t) => {
  const ui = await openPanel(t);
  await ui.typeLine(`ssh -p ${servers.keys.port} ${sshUser}@127.0.0.1`);
  await ui.waitFor(endsWith('Password:'), 'the password prompt');
  await ui.drop('id_ed25519', servers.lockedKey.text);
  await ui.waitFor(endsWith('Key passphrase:'), 'the passphrase prompt');
  await ui.typeSecret('not it');
  await ui.waitFor(
    (text) => /Wrong passphrase, please try again\.\nKey passphrase:$/.test(text.trimEnd()),
    'the passphrase asked again',
  );
  await ui.typeSecret('open sesame');
  await ui.waitShellPrompt();
  assert.ok(!(await ui.text()).includes('open sesame'));
});

test('a wrong password is asked again and the right one gets in', async (t) => {
  const ui = await openPanel(t);
  const before = (fs.readFileSync(stack.sshd.logFile, 'utf8').match(/Connection from /g) || []).length;
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  await ui.waitFor(endsWith('Password:'), 'the password prompt');
  await ui.typeSecret('wrong-' + sshPassword);
  await ui.waitFor((text) => /Permission denied, please try again\.\nPassword:$/.test(text.trimEnd()), 'the retry');
  await ui.typeSecret(sshPassword);
  await ui.waitShellPrompt();
  const after = (fs.readFileSync(stack.sshd.logFile, 'utf8').match(/Connection from /g) || []).length;
  assert.equal(after - before, 1, 'the retry stays on the one connection');
});

test('an expired password is changed in the page on the way in', async (t) => {
  const ui = await openPanel(t);
  const { name, password } = servers.expired;
  const fresh = 'Fresh-' + crypto.randomBytes(8).toString('hex');
  await ui.typeLine(`ssh -p ${servers.expiring.port} ${name}@127.0.0.1`);
  await ui.waitFor(endsWith('Password:'), 'the password prompt');
  await ui.typeSecret(password);
  const asked = await ui.waitFor((text) => /[Cc]urrent password: ?$/.test(text.trimEnd() + ' '), 'the current password');
  assert.match(asked, /You are required to change your password immediately/);
  await ui.typeSecret(password);
  await ui.waitFor((text) => /New password: ?$/.test(text.trimEnd() + ' '), 'the new password');
  await ui.typeSecret(fresh);
  await ui.waitFor((text) => /Retype new password: ?$/.test(text.trimEnd() + ' '), 'the new password again');
  await ui.typeSecret(fresh);
  await ui.waitShellPrompt();
  assert.ok(!(await ui.text()).includes(fresh), 'hidden answers are never shown');
});

test('a changed host key is refused before the password line, naming both keys and the fix', async (t) => {
  const dir = stack.dir;
  servers.moved = await startSshd(dir, { name: 'moved' });
  const port = servers.moved.port;
  const first = await openPanel(t);
  await first.typeLine(`ssh -p ${port} ${sshUser}@127.0.0.1`);
  await first.waitFor(endsWith('Password:'), 'the password prompt');
  await first.page.keyboard.press('Control+c');
  await first.waitFor(endsWith(PROMPT.trimEnd()), 'the local prompt');
  // The same address comes back with another host key.
  await servers.moved.stop();
  servers.moved = await startSshd(dir, { name: 'moved-again', port });
  const ui = await openPanel(t);
  await ui.typeLine(`ssh -p ${port} ${sshUser}@127.0.0.1`);
  const shown = await ui.waitFor(endsWith(PROMPT.trimEnd()), 'the refusal');
  assert.match(shown, /ssh connection failed: host key changed since the last connection - refusing to connect/);
  assert.match(
    shown.replace(/\n/g, ''),
    new RegExp(
      `pinned key ssh-ed25519:SHA256:\\S+, offered key ssh-ed25519:SHA256:\\S+; if the server was reinstalled, an ` +
        `administrator can run: tesslin-hostkeys forget 127\\.0\\.0\\.1:${port} --user panel-user-7`,
    ),
  );
  assert.ok(!shown.slice(shown.lastIndexOf('ssh -p')).includes('Password:'), 'no password was asked for');
});

test('the service wrote no sanitizer report and no secret to its log', () => {
  const log = stack.service.log();
  assert.doesNotMatch(log, /AddressSanitizer|LeakSanitizer|runtime error:/);
  for (const secret of ['open sesame', servers.plainKey.text.split('\n')[1], servers.expired.password]) {
    assert.ok(!log.includes(secret), 'the log holds a secret');
  }
});
