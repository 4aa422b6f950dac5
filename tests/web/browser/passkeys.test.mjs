// Passkeys in headless Chromium with a virtual authenticator (CDP WebAuthn domain: ctap2,
// internal transport, resident keys, user verification), the page on localhost, against the
// real service behind nginx and the real sshd of stack.mjs: a passkey is registered, its
// printed line goes into the account's authorized_keys, and the login needs no password;
// removed, the login asks for the password again. In the top-level page, in a frame
// sandboxed as docs/deployment.md says for passkeys, and in the panel's usual frame, where
// passkeys are not available. Another panel user's passkeys are never offered. Each login,
// with a touch or with the password after Ctrl+C at the touch, is one connection in the
// server's log.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, screenText, waitTerminal, watchPage } from './browser.mjs';
import { startStack, sshUser, sshPassword } from './stack.mjs';

let stack;
let chrome;
let counter = 0;

test.before(async () => {
  stack = await startStack();
  chrome = await launchBrowser();
});

test.after(async () => {
  await chrome?.close();
  await stack?.stop();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sid = () => `passkey-${process.pid}-${Date.now()}-${++counter}`;
// WebAuthn takes a host name, not an address: the panel as http://localhost:<port>.
const localOrigin = () => stack.panelOrigin.replace('127.0.0.1', 'localhost');
const authorizedKeys = () => path.join(stack.dir, 'authorized_keys');

// Opens the terminal at `url`, top level (`framed` false) or in the panel page's frame,
// with a virtual authenticator on the page.
async function openWithAuthenticator(t, url, { framed = true, presence = true } = {}) {
  const page = await chrome.newPage();
  t.after(() => page.close());
  const problems = await watchPage(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: presence,
    },
  });
  await page.goto(url);
  const terminal = framed ? page.frameLocator('#term').locator('#terminal') : page.locator('#terminal');
  await waitTerminal(terminal);
  const ui = {
    page,
    cdp,
    authenticatorId,
    problems,
    text: () => screenText(terminal),
    async waitFor(predicate, what, timeoutMs = 20000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const text = await screenText(terminal).catch(() => '');
        if (predicate(text)) return text;
        if (Date.now() > deadline) throw new Error(`${what} not shown; screen is ${JSON.stringify(text)}`);
        await sleep(50);
      }
    },
    waitText: (needle, timeoutMs) => ui.waitFor((text) => text.includes(needle), JSON.stringify(needle), timeoutMs),
    async typeLine(line) {
      await terminal.click();
      await page.keyboard.type(line);
      await page.keyboard.press('Enter');
    },
  };
  return ui;
}

// The authorized_keys line the page printed for `name` (the terminal may have wrapped it).
function printedLine(screen, name) {
  const flat = screen.replace(/\n/g, '');
  const match = new RegExp(`(sk-ecdsa-sha2-nistp256@openssh\\.com) ?([A-Za-z0-9+/]+=*) ?(${name})`).exec(flat);
  assert.ok(match, `no authorized_keys line for ${name} on the screen: ${screen}`);
  return `${match[1]} ${match[2]} ${match[3]}`;
}

// Registers a passkey from the prompt and gives the line the page printed for it.
async function addPasskey(ui, name) {
  await ui.typeLine(`passkey add ${name}`);
  await ui.waitText(`passkey ${name} added`);
  const after = (text) => text.split(`passkey ${name} added`)[1] || '';
  const screen = await ui.waitFor((text) => after(text).includes(` ${name}\n`), 'the line');
  return printedLine(screen.split(`passkey ${name} added`)[1], name);
}

const sshCommand = () => `ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`;
const sshdLog = () => fs.readFileSync(stack.sshd.logFile, 'utf8');

// Logs in and checks the shell answers; `how` is 'passkey' or 'password'.
async function logIn(ui, how) {
  await ui.typeLine(sshCommand());
  if (how === 'password') {
    await ui.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt');
    await ui.page.keyboard.type(sshPassword);
    await ui.page.keyboard.press('Enter');
  }
  await ui.waitFor((text) => text.trimEnd().endsWith('$'), 'the shell prompt');
  await ui.page.keyboard.type('echo pk-$((6*7)); exit\n');
  await ui.waitText('session closed');
  assert.match(await ui.text(), /pk-42/);
}

const connections = () => (sshdLog().match(/Connection from /g) || []).length;

function acceptedCount(method) {
  return (sshdLog().match(new RegExp(`Accepted ${method} for ${sshUser}`, 'g')) || []).length;
}

test('registered in the top-level page, the printed line lets the person in with a touch; removed, the password is asked again', async (t) => {
  fs.writeFileSync(authorizedKeys(), '');
  const ui = await openWithAuthenticator(t, `${localOrigin()}/terminal#sid=${sid()}&fresh=1`, { framed: false });
  const line = await addPasskey(ui, 'laptop');
  fs.writeFileSync(authorizedKeys(), line + '\n');

  await ui.typeLine('passkey list');
  await ui.waitFor((text) => text.split('passkey list')[1]?.includes('laptop  sk-ecdsa'), 'the list');

  const before = acceptedCount('publickey');
  const dialled = connections();
  await logIn(ui, 'passkey');
  assert.equal(acceptedCount('publickey'), before + 1, 'sshd took the passkey');
  assert.equal(connections() - dialled, 1, 'the probe and the touch on one connection');
  assert.match(sshdLog(), /Accepted publickey for tesslintest .* ECDSA-SK/);

  await ui.typeLine('passkey remove laptop');
  await ui.waitText('passkey laptop removed');
  await logIn(ui, 'password');
  assert.equal(acceptedCount('publickey'), before + 1, 'no passkey was offered after its removal');
  assert.deepEqual(ui.problems, []);
});

test('in a frame sandboxed with allow-same-origin and allowed WebAuthn, register and log in; Ctrl+C at the touch skips to the password', async (t) => {
  fs.writeFileSync(authorizedKeys(), '');
  const url = `${localOrigin()}/panel?frame=passkeys&sid=${sid()}&fresh=1`;
  const ui = await openWithAuthenticator(t, url);
  const line = await addPasskey(ui, 'phone');
  fs.writeFileSync(authorizedKeys(), line + '\n');
  const before = acceptedCount('publickey');
  await logIn(ui, 'passkey');
  assert.equal(acceptedCount('publickey'), before + 1);

  // Nobody touches the key: the touch line stays until Ctrl+C, then the password.
  await ui.cdp.send('WebAuthn.setAutomaticPresenceSimulation', { authenticatorId: ui.authenticatorId, enabled: false });
  const dialled = connections();
  await ui.typeLine(sshCommand());
  await ui.waitText('touch your security key');
  await ui.page.keyboard.press('Control+C');
  await ui.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt after Ctrl+C');
  await ui.page.keyboard.type(sshPassword);
  await ui.page.keyboard.press('Enter');
  await ui.waitFor((text) => text.trimEnd().endsWith('$'), 'the shell prompt');
  await ui.page.keyboard.type('exit\n');
  await ui.waitText('session closed');
  assert.equal(acceptedCount('publickey'), before + 1);
  assert.equal(connections() - dialled, 1, 'the skipped touch and the password on one connection');

  await ui.typeLine('passkey remove phone');
  await ui.waitText('passkey phone removed');
  assert.deepEqual(ui.problems, []);
});

test("in the panel's usual frame passkeys are not available, and another panel user is never offered this user's passkeys", async (t) => {
  // A passkey of panel-user-7 on the server and in the store.
  const owner = await openWithAuthenticator(t, `${localOrigin()}/terminal#sid=${sid()}&fresh=1`, { framed: false });
  const line = await addPasskey(owner, 'desk');
  fs.writeFileSync(authorizedKeys(), line + '\n');

  const usual = await openWithAuthenticator(t, `${localOrigin()}/panel?sid=${sid()}&fresh=1`);
  await usual.typeLine('passkey add x');
  await usual.waitText('passkeys are not available here');
  assert.match(await usual.text(), /allow-same-origin/);

  const other = await openWithAuthenticator(t, `${localOrigin()}/panel?frame=passkeys&uid=panel-user-8&sid=${sid()}&fresh=1`);
  await other.typeLine('passkey list');
  await other.waitText('no passkeys yet');
  const before = acceptedCount('publickey');
  await logIn(other, 'password');
  assert.doesNotMatch(await other.text(), /touch your security key/);
  assert.equal(acceptedCount('publickey'), before);

  await owner.typeLine('passkey remove desk');
  await owner.waitText('passkey desk removed');
  assert.equal(fs.readFileSync(path.join(stack.service.panelRoot, 'data/passkeys.json'), 'utf8').includes('desk'), false);
  assert.doesNotMatch(stack.service.log(), /runtime error|AddressSanitizer|LeakSanitizer/);
});
