// The terminal page in headless Chromium against the real service, behind nginx
// as a panel puts it (stack.mjs): a sandboxed frame on the panel's launch route,
// the WebSocket published under /tesslin/ws, a real OpenSSH server as the target.
// Needs root (the SSH account), nginx, sshd and a build (TESSLIN_BUILD_DIR).
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openTerminalPanel, waitTerminal } from './browser.mjs';
import { startStack, startSilentServer, sshUser, sshPassword } from './stack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const PROMPT = 'root@velmora:~# ';

let stack;
let chrome;
let sessionCounter = 0;

test.before(async () => {
  stack = await startStack();
  chrome = await launchBrowser();
});

test.after(async () => {
  await chrome?.close();
  await stack?.stop();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function newSessionId() {
  sessionCounter += 1;
  return `browser-${process.pid}-${Date.now()}-${sessionCounter}`;
}

// Console lines the browser itself writes when a WebSocket upgrade is refused
// (a test that refuses one on purpose allows them): 401 and 502 answers.
const refusedUnauthorized = (problem) =>
  /^console: WebSocket connection to '[^']*' failed: HTTP Authentication failed/.test(problem);
const refusedBadGateway = (problem) =>
  /^console: WebSocket connection to '[^']*' failed: .*Unexpected response code: 502/.test(problem);

// Opens the test panel, which frames the terminal through the launch route.
async function openPanel(t, { sid = newSessionId(), fresh = true, origin = stack.panelOrigin } = {}) {
  const launchesBefore = stack.app.launches.length;
  const url = `${origin}/panel?sid=${encodeURIComponent(sid)}${fresh ? '&fresh=1' : ''}`;
  const ui = await openTerminalPanel(chrome, url, { t });
  return Object.assign(ui, {
    sid,
    launches: () => stack.app.launches.slice(launchesBefore),
    lines: async () => (await ui.text()).split('\n'),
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
  });
}

// Logs in to the test SSH server from the page's command line.
async function connectSSH(ui, port = stack.sshd.port) {
  await ui.typeLine(`ssh -p ${port} ${sshUser}@127.0.0.1`);
  await ui.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt');
  await ui.page.keyboard.type(sshPassword);
  await ui.page.keyboard.press('Enter');
  await ui.waitShellPrompt();
}

function assertNoProblems(ui, allowed = () => false) {
  assert.deepEqual(
    ui.problems.filter((p) => !allowed(p)),
    [],
  );
}

test('a first connection with a password runs a command and shows its output', async (t) => {
  const ui = await openPanel(t);
  await connectSSH(ui);
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: true }]);
  // The launch route saw the browser's address and bound the token to it.
  assert.deepEqual(
    ui.launches().map((l) => l.ip),
    ['127.0.0.1'],
  );
  // connected: the fragment keeps the session id and loses fresh.
  assert.equal(new URL(ui.frame().url()).hash, `#sid=${ui.sid}`);

  await ui.typeLine('echo "hello-$((40 + 2))"');
  const shown = await ui.waitText('\nhello-42\n');
  assert.match(shown.trimEnd(), /\$ echo "hello-\$\(\(40 \+ 2\)\)"\nhello-42\n\$$/);
  await ui.page.screenshot({ path: path.join(artifacts, 'service-connected.png') });
  assertNoProblems(ui);
});

test('a full-screen redraw with cursor addressing lands on the right rows and columns', async (t) => {
  const ui = await openPanel(t);
  await connectSSH(ui);
  await ui.typeLine(
    "printf '\\033[2J\\033[H\\033[3;5Hthree-five\\033[10;20Hten-twenty\\033[1;1Htop-left" +
      "\\033[3;5H\\033[Kredrawn\\033[5;1H'",
  );
  const text = await ui.waitFor(
    (shown) => shown.split('\n').some((line) => line.startsWith('top-left')),
    'the redrawn screen',
  );
  const lines = text.split('\n');
  const top = lines.findIndex((line) => line.startsWith('top-left'));
  assert.equal(lines[top], 'top-left');
  assert.equal(lines[top + 1], '');
  assert.equal(lines[top + 2], '    redrawn');
  assert.equal(lines[top + 4].trimEnd(), '$');
  assert.equal(lines[top + 9], `${' '.repeat(19)}ten-twenty`);
  await ui.page.screenshot({ path: path.join(artifacts, 'service-redraw.png') });
  assertNoProblems(ui);
});

test('a paste of two lines runs both commands', async (t) => {
  const ui = await openPanel(t);
  await connectSSH(ui);
  await ui.paste('echo "one-$((0 + 1))"\r\necho "two-$((1 + 1))"\n');
  // The terminal echoes the second line while the first runs.
  const shown = await ui.waitFor((text) => /\ntwo-2\n/.test(text.replace(/\n\$ /g, '\n')), 'two-2');
  const lines = shown.trimEnd().split('\n');
  assert.deepEqual(lines.slice(-5), ['$ echo "one-$((0 + 1))"', 'echo "two-$((1 + 1))"', 'one-1', '$ two-2', '$']);
  assertNoProblems(ui);
});

test('exit on the remote side returns to the local prompt without a live-false signal', async (t) => {
  const ui = await openPanel(t);
  await connectSSH(ui);
  await ui.typeLine('exit');
  const shown = await ui.waitFor((text) => text.endsWith(PROMPT.trimEnd()), 'the local prompt');
  assert.match(shown, /\[velmora\] session closed\n/);
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: true }]);
  // Back at the command line: local commands are checked again.
  await ui.typeLine('ls');
  await ui.waitText('Only SSH commands are allowed.');
  assertNoProblems(ui);
});

test('a reload of the frame re-attaches to the session and replays its output', async (t) => {
  const ui = await openPanel(t);
  await connectSSH(ui);
  await ui.typeLine('echo "before-$((3 * 3))"');
  await ui.waitText('\nbefore-9\n');

  await ui.frame().evaluate(() => location.reload());
  // The reload went through the launch route for a fresh token, then attached.
  await ui.waitText('before-9');
  assert.equal(ui.launches().length, 2);
  await ui.waitShellPrompt();
  assert.deepEqual(await ui.received(), [
    { type: 'velmora-tesslin-live', live: true },
    { type: 'velmora-tesslin-live', live: true },
  ]);
  await ui.typeLine('echo "after-$((4 * 4))"');
  const shown = await ui.waitText('\nafter-16\n');
  assert.ok(shown.indexOf('before-9') < shown.indexOf('after-16'));
  assertNoProblems(ui);
});

test('Ctrl+C while the SSH handshake is under way returns to the prompt', async (t) => {
  const silent = await startSilentServer();
  t.after(() => silent.close());
  const ui = await openPanel(t);
  // The probe opens the SSH connection: against a server that never speaks it waits at
  // the connecting notice.
  await ui.typeLine(`ssh -p ${silent.port} ${sshUser}@127.0.0.1`);
  await ui.waitText('(Ctrl+C to cancel)');
  const deadline = Date.now() + 10000;
  while (silent.connections() === 0 && Date.now() < deadline) await sleep(20);
  assert.ok(silent.connections() > 0, 'the service never dialled the target');
  await ui.page.keyboard.press('Control+c');
  const shown = await ui.waitFor((text) => text.endsWith('^C\n' + PROMPT.trimEnd()), 'the prompt after ^C');
  assert.doesNotMatch(shown, /connection error|session closed|closed before authentication|Password:/);
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: false }]);

  // The page is usable at once.
  await connectSSH(ui);
  assertNoProblems(ui);
});

test('the second endpoint is used when the panel tunnel refuses', async (t) => {
  const ui = await openPanel(t, { origin: stack.brokenPanelOrigin });
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  const shown = await ui.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt');
  assert.match(shown, /\n\[velmora\] retrying tunnel\.\.\.\n(.*\n)*Password:$/);
  await ui.page.keyboard.type(sshPassword);
  await ui.page.keyboard.press('Enter');
  await ui.waitShellPrompt();
  await ui.typeLine('echo "fallback-$((5 + 5))"');
  await ui.waitText('\nfallback-10\n');
  // nginx logs a WebSocket when it ends.
  await ui.typeLine('exit');
  await ui.waitFor((text) => text.endsWith(PROMPT.trimEnd()), 'the local prompt');
  const deadline = Date.now() + 5000;
  while (!/"GET \/ws HTTP\/1\.1" 101 /.test(stack.nginx.accessLog()) && Date.now() < deadline) await sleep(50);
  const log = stack.nginx.accessLog();
  assert.match(log, /"GET \/tesslin\/ws HTTP\/1\.1" 502 /);
  assert.match(log, /"GET \/ws HTTP\/1\.1" 101 /);
  // The documented log format keeps the query out: no token, no session id, no route key.
  const tunnelLines = log.split('\n').filter((line) => /"GET \/(tesslin\/)?ws\b/.test(line));
  assert.ok(tunnelLines.length >= 2, log);
  for (const line of tunnelLines) {
    assert.doesNotMatch(line, /token|route=|\?/, line);
    assert.ok(!line.includes(ui.sid), line);
  }
  assertNoProblems(ui, refusedBadGateway);
});

test('an expired token makes the page reload once through the launch route', async (t) => {
  stack.app.lifetimes = [1];
  const ui = await openPanel(t);
  await sleep(1500);
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  // Both endpoints refuse the expired token; the frame reloads itself.
  const deadline = Date.now() + 15000;
  while (ui.launches().length < 2 && Date.now() < deadline) await sleep(50);
  const launches = ui.launches();
  assert.equal(launches.length, 2, JSON.stringify(launches));
  const reload = new URLSearchParams(launches[1].query);
  assert.equal(reload.get('rt'), '1');
  assert.match(reload.get('rtc'), /^\d+$/);
  assert.match(stack.service.log(), /\[tesslin\] ws token reject: token expired/);
  await waitTerminal(ui.terminal);
  assert.equal(new URL(ui.frame().url()).hash, `#sid=${ui.sid}&fresh=1`);

  // The fresh token works; no further reload.
  await connectSSH(ui);
  await ui.typeLine('echo "renewed-$((6 + 6))"');
  await ui.waitText('\nrenewed-12\n');
  assert.equal(ui.launches().length, 2);
  assertNoProblems(ui, refusedUnauthorized);
});

test('a token still expired after the reload gives up without a second reload', async (t) => {
  stack.app.lifetimes = [1, 1];
  const ui = await openPanel(t);
  await sleep(1500);
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  const deadline = Date.now() + 15000;
  while (ui.launches().length < 2 && Date.now() < deadline) await sleep(50);
  assert.equal(ui.launches().length, 2);
  await waitTerminal(ui.terminal);
  await sleep(1500);
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  const shown = await ui.waitText('terminal tunnel failed after retry');
  await sleep(500);
  assert.equal(ui.launches().length, 2);
  assert.ok(shown.endsWith('refresh the session token\n' + PROMPT.trimEnd()), shown);
  stack.app.lifetimes = [];
  assertNoProblems(ui, refusedUnauthorized);
});

test("the panel's close message ends the session on the service", async (t) => {
  const ui = await openPanel(t);
  await connectSSH(ui);
  await ui.page.evaluate(() => window.closeTerminal());
  await ui.waitFor((text) => text.endsWith(PROMPT.trimEnd()), 'the local prompt');
  assert.deepEqual(await ui.received(), [
    { type: 'velmora-tesslin-live', live: true },
    { type: 'velmora-tesslin-live', live: false },
  ]);
  // The session is gone: a reload with the same session id finds nothing to attach to.
  await ui.frame().evaluate(() => location.reload());
  await ui.waitText('[velmora] previous SSH session expired');
  assert.equal(ui.launches().length, 2);
  assertNoProblems(ui);
});

test('a policy violation inside the framed page would be reported', async (t) => {
  const ui = await openPanel(t);
  // A style attribute is what the page's policy refuses without 'unsafe-inline'.
  await ui.frame().evaluate(() => document.getElementById('terminal').setAttribute('style', 'color: red'));
  const deadline = Date.now() + 5000;
  while (!ui.problems.some((p) => p.includes('csp violation')) && Date.now() < deadline) await sleep(50);
  assert.ok(
    ui.problems.some((p) => p.includes('csp violation')),
    JSON.stringify(ui.problems),
  );
});

test('the service wrote no sanitizer report', () => {
  const log = stack.service.log();
  assert.doesNotMatch(log, /AddressSanitizer|LeakSanitizer|runtime error:/);
});
