// Two service instances sharing one panel root behind nginx's hashing upstream
// (docs/nginx-instances.conf), in headless Chromium: sessions spread over both by
// their id, reloads re-attach on the instance that holds the session, a host-key pin
// made through one instance holds on the other, and stopping one instance ends only
// its own sessions. Needs root, nginx, sshd and a build, like service.test.mjs.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, openTerminalPanel } from './browser.mjs';
import { startStack, sshUser, sshPassword } from './stack.mjs';
import { routeKey } from '../../../src/web/page/boot.js';

const PROMPT = 'root@velmora:~# ';

let stack;
let chrome;

test.before(async () => {
  stack = await startStack({ instances: 2 });
  chrome = await launchBrowser();
});

test.after(async () => {
  await chrome?.close();
  await stack?.stop();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const count = (text, needle) => text.split(needle).length - 1;

// The instance nginx routes a WebSocket of this session to (by the page's route key of
// the id): a tokenless upgrade through the panel is refused by the instance it
// reaches, which logs the refusal.
async function instanceFor(sid) {
  const before = stack.services.map((s) => count(s.log(), 'ws token reject'));
  const status = await new Promise((resolve, reject) => {
    const req = http.get(`${stack.panelOrigin}/tesslin/ws?route=${routeKey(sid)}`, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
  });
  assert.equal(status, 401);
  const deadline = Date.now() + 5000;
  for (;;) {
    const grown = stack.services.findIndex((s, i) => count(s.log(), 'ws token reject') > before[i]);
    if (grown >= 0) return grown;
    if (Date.now() > deadline) throw new Error(`no instance logged the refusal for ${sid}`);
    await sleep(20);
  }
}

// Session ids that nginx sends to instance 0 and to instance 1.
async function idsOnBothInstances() {
  const ids = [null, null];
  for (let i = 0; i < 64 && (!ids[0] || !ids[1]); i++) {
    const sid = `scale-${process.pid}-${i}`;
    const instance = await instanceFor(sid);
    if (!ids[instance]) ids[instance] = sid;
  }
  assert.ok(ids[0] && ids[1], 'the hash put 64 ids on one instance');
  return ids;
}

async function openPanel(t, sid) {
  const url = `${stack.panelOrigin}/panel?sid=${encodeURIComponent(sid)}&fresh=1`;
  return Object.assign(await openTerminalPanel(chrome, url, { t, waitMs: 20000 }), { sid });
}

async function connectSSH(ui) {
  await ui.typeLine(`ssh -p ${stack.sshd.port} ${sshUser}@127.0.0.1`);
  await ui.waitFor((text) => text.trimEnd().endsWith('Password:'), 'the password prompt');
  await ui.page.keyboard.type(sshPassword);
  await ui.page.keyboard.press('Enter');
  await ui.waitShellPrompt();
}

const loginLine = (sid) => new RegExp(`\\[tesslin\\] audit login [^\\n]* session="${sid}" outcome="ok"`);
const hostKeyLine = (decision) =>
  new RegExp(`\\[tesslin\\] audit host-key user="panel-user-7" host="127\\.0\\.0\\.1:${stack.sshd.port}" decision="${decision}"`);

test('sessions spread over two instances, re-attach on their own, and outlive the other instance', async (t) => {
  const ids = await idsOnBothInstances();
  const [first, second] = [await openPanel(t, ids[0]), await openPanel(t, ids[1])];

  // The first login pins the server's key through instance 0; instance 1 finds the pin
  // in the shared store and accepts the same key without pinning it again.
  await connectSSH(first);
  await first.typeLine('echo "first-$((20 + 1))"');
  await first.waitText('\nfirst-21\n');
  await connectSSH(second);
  await second.typeLine('echo "second-$((20 + 2))"');
  await second.waitText('\nsecond-22\n');
  const [log0, log1] = stack.services.map((s) => s.log());
  assert.match(log0, loginLine(ids[0]));
  assert.match(log1, loginLine(ids[1]));
  assert.match(log0, hostKeyLine('pinned'));
  assert.match(log1, hostKeyLine('matched'));
  assert.doesNotMatch(log1, hostKeyLine('pinned'));

  // A reload of each re-attaches, with the replay, on the instance that holds it.
  for (const [ui, marker] of [
    [first, 'first-21'],
    [second, 'second-22'],
  ]) {
    await ui.frame().evaluate(() => location.reload());
    await ui.waitText(marker);
    await ui.waitShellPrompt();
  }
  await first.typeLine('echo "again-$((30 + 1))"');
  await first.waitText('\nagain-31\n');
  assert.doesNotMatch(stack.services[1].log(), /audit session-end/);

  // Instance 0 stops: its browser is told and returns to the local prompt; the
  // session on instance 1 carries on.
  await stack.stopService(stack.services[0]);
  assert.equal(stack.services[0].child.exitCode, 0, stack.services[0].log());
  const ended = await first.waitFor((text) => text.trimEnd().endsWith(PROMPT.trimEnd()), 'the local prompt');
  assert.match(ended, /\[velmora\] service is restarting/);
  await second.typeLine('echo "still-$((40 + 2))"');
  await second.waitText('\nstill-42\n');
  assert.doesNotMatch(stack.services[1].log(), /audit session-end/);

  for (const ui of [first, second]) assert.deepEqual(ui.problems, []);
  for (const service of stack.services) assert.doesNotMatch(service.log(), /AddressSanitizer|LeakSanitizer|runtime error:/);
});
