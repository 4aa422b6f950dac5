// The page's connection flow in headless Chromium, inside a sandboxed panel
// frame, against a stand-in for the service's WebSocket protocol.
// Run: cd tests/web/browser && npm ci && npm test
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from './server.mjs';
import { handleUpgrade } from './fakews.mjs';
import { launchBrowser, openTerminalPanel, waitTerminal } from './browser.mjs';
import { routeKey } from '../../../src/web/page/boot.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const SID = 'panel-session-0001';
const TOKEN = 'tok.en-1';

let site;
let chrome;
// What the stand-in service does with each WebSocket upgrade, set per test.
const service = {
  decide: () => 'accept',
  sockets: [],
  claimed: 0,
};

function resetService() {
  service.decide = () => 'accept';
  service.sockets = [];
  service.claimed = 0;
  site.settings.fallback = '';
  site.pageLoads.length = 0;
}

// The next accepted WebSocket that the test has not looked at yet.
async function nextSocket() {
  const deadline = Date.now() + 10000;
  while (service.sockets.length <= service.claimed) {
    if (Date.now() > deadline) throw new Error('no WebSocket from the page');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return service.sockets[service.claimed++];
}

test.before(async () => {
  site = await startPageServer({
    routes: {
      // The panel: frames the terminal the way the panel does and records
      // the frame's messages.
      '/panel': (req, res) => {
        const src = new URL(req.url, 'http://x').searchParams.get('src');
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(
          '<!doctype html><title>panel</title><script>window.received = [];' +
            'addEventListener("message", (e) => received.push(e.data));</script>' +
            `<iframe id="term" sandbox="allow-scripts" width="900" height="500" src="${src.replace(/"/g, '&quot;')}"></iframe>`,
        );
      },
    },
    onUpgrade: (req, socket) =>
      handleUpgrade(req, socket, (r, url) => service.decide(r, url), (ws) => service.sockets.push(ws)),
  });
  chrome = await launchBrowser();
});

test.after(async () => {
  await chrome?.close();
  await site?.close();
});

async function openPanel(t, fragment) {
  resetService();
  const src = `/terminal?token=${TOKEN}${fragment}`;
  const ui = await openTerminalPanel(chrome, `${site.origin}/panel?src=${encodeURIComponent(src)}`, { t, waitMs: 10000 });
  return Object.assign(ui, { received: () => ui.page.evaluate(() => window.received) });
}

test('probe, password, connect, a full-screen redraw, paste and a remote end', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}&fresh=1`);
  await ui.typeLine('ssh root@127.0.0.1');
  const ws = await nextSocket();
  assert.equal(ws.path, '/tesslin/ws');
  assert.equal(ws.query.get('token'), TOKEN);
  assert.equal(ws.query.get('route'), routeKey(SID));
  assert.equal(ws.query.get('sid'), null);
  assert.deepEqual(await ws.message(1), { type: 'probe', command: 'ssh root@127.0.0.1', sessionId: SID });

  ws.send({ type: 'probe-ok' });
  await ui.waitText('Password:');
  await ui.page.keyboard.type('s3cret');
  await ui.page.keyboard.press('Enter');
  const connect = await ws.message(2);
  assert.equal(connect.type, 'connect');
  assert.equal(connect.password, 's3cret');
  assert.equal(connect.command, 'ssh root@127.0.0.1');
  assert.ok(connect.cols >= 80 && connect.rows >= 24, JSON.stringify(connect));

  ws.send({ type: 'connected', sessionId: SID });
  ws.send({ type: 'output', data: 'Welcome <b>&amp;\r\n$ ' });
  ws.send({
    type: 'output',
    data: '\x1b[2J\x1b[H\x1b[7mtop - 10:00:00 up\x1b[0m\r\n  PID USER\r\n    1 root\x1b[3;5H\x1b[Kinit\x1b[1;1H\x1b[4C',
  });
  await ui.waitText('init');
  const lines = (await ui.text()).split('\n');
  assert.deepEqual(lines.slice(0, 3), ['top - 10:00:00 up', '  PID USER', '    init']);

  await ui.frame().evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'ls\nexit\n');
    document.querySelector('#terminal textarea').dispatchEvent(
      new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }),
    );
  });
  assert.deepEqual(await ws.message(3), { type: 'input', data: 'ls\rexit\r' });
  await ui.page.keyboard.press('Control+d');
  assert.deepEqual(await ws.message(4), { type: 'input', data: '\x04' });
  await ui.page.keyboard.press('ArrowUp');
  assert.deepEqual(await ws.message(5), { type: 'input', data: '\x1b[A' });
  await ui.page.screenshot({ path: path.join(artifacts, 'connected.png') });

  ws.send({ type: 'output', data: '\x1b[4;1H[velmora] remote shell ended\r\n' });
  ws.close(1000, 'bye');
  await ui.waitText('[velmora] session closed');
  const shown = await ui.text();
  assert.ok(shown.endsWith('    init\n[velmora] remote shell ended\n\n[velmora] session closed\nroot@velmora:~#'), shown);
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: true }]);
  assert.equal(new URL(ui.frame().url()).hash, `#sid=${SID}`);
  assert.equal(ws.received.length, 5);
  assert.deepEqual(ui.problems, []);
});

test('a reload with the session id re-attaches and shows the replay', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}`);
  const ws = await nextSocket();
  assert.deepEqual(await ws.message(1), { type: 'attach', sessionId: SID });
  ws.send({ type: 'connected', sessionId: SID });
  ws.send({ type: 'output', data: 'replayed line\r\n$ ' });
  await ui.waitText('replayed line');
  // The re-attached program is told the page's size.
  const resize = await ws.message(2);
  assert.equal(resize.type, 'resize');
  assert.ok(resize.cols >= 80 && resize.rows >= 24, JSON.stringify(resize));
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: true }]);
  assert.deepEqual(ui.problems, []);
});

test('an attach to a session that is gone returns to the prompt', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}`);
  const ws = await nextSocket();
  await ws.message(1);
  ws.send({ type: 'error', error: 'terminal session not found' });
  await ui.waitText('[velmora] previous SSH session expired');
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: false }]);
  assert.deepEqual(ui.problems, []);
});

test('the second endpoint is used when the first refuses', async (t) => {
  resetService();
  site.settings.fallback = `ws://127.0.0.1:${site.port}/ws`;
  const ui = await openPanelKeepingSettings(t, `#sid=${SID}&fresh=1`);
  service.decide = (req, url) => (url.pathname === '/tesslin/ws' ? 403 : 'accept');
  await ui.typeLine('ssh root@127.0.0.1');
  const ws = await nextSocket();
  assert.equal(ws.path, '/ws');
  assert.equal(ws.query.get('token'), TOKEN);
  assert.equal(ws.query.get('route'), routeKey(SID));
  assert.equal(ws.query.get('sid'), null);
  assert.equal((await ws.message(1)).type, 'probe');
  await ui.waitText('[velmora] retrying tunnel...');
  ws.send({ type: 'probe-ok' });
  await ui.waitText('Password:');
  assert.deepEqual(ui.problems.filter((p) => !refusedSocketNotice(p)), []);
});

test('refused endpoints reload the page once, then give up', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}&fresh=1`);
  service.decide = () => 403;
  await ui.typeLine('ssh root@127.0.0.1');
  // The frame reloads itself with rt and rtc in the query.
  const deadline = Date.now() + 10000;
  while (site.pageLoads.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(site.pageLoads.length, 2, JSON.stringify(site.pageLoads));
  const reload = new URL(site.pageLoads[1], site.origin);
  assert.equal(reload.searchParams.get('rt'), '1');
  assert.match(reload.searchParams.get('rtc'), /^\d+$/);
  assert.equal(reload.searchParams.get('token'), TOKEN);
  await waitTerminal(ui.terminal);
  assert.equal(new URL(ui.frame().url()).hash, `#sid=${SID}&fresh=1`);

  await ui.typeLine('ssh root@127.0.0.1');
  await ui.waitText('terminal tunnel failed after retry');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(site.pageLoads.length, 2);
  assert.ok((await ui.text()).endsWith('refresh the session token\nroot@velmora:~#'));
  assert.deepEqual(ui.problems.filter((p) => !refusedSocketNotice(p)), []);
});

test('Ctrl+C while connecting cancels and closes the socket', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}&fresh=1`);
  await ui.typeLine('ssh root@127.0.0.1');
  const ws = await nextSocket();
  await ws.message(1);
  await ui.page.keyboard.press('Control+c');
  await ui.waitText('^C');
  await ws.waitClosed();
  assert.ok((await ui.text()).endsWith('^C\nroot@velmora:~#'));
  assert.deepEqual(await ui.received(), [{ type: 'velmora-tesslin-live', live: false }]);
  assert.deepEqual(ui.problems, []);
});

test('the panel closing the terminal disconnects the session', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}`);
  const ws = await nextSocket();
  await ws.message(1);
  ws.send({ type: 'connected', sessionId: SID });
  ws.send({ type: 'output', data: '$ ' });
  await ui.waitText('$');
  assert.equal((await ws.message(2)).type, 'resize');
  await ui.page.evaluate(() =>
    document.getElementById('term').contentWindow.postMessage({ type: 'velmora-tesslin-close' }, '*'),
  );
  assert.deepEqual(await ws.message(3), { type: 'disconnect', sessionId: SID });
  await ws.waitClosed();
  await ui.waitText('root@velmora:~#');
  assert.deepEqual(await ui.received(), [
    { type: 'velmora-tesslin-live', live: true },
    { type: 'velmora-tesslin-live', live: false },
  ]);
  assert.deepEqual(ui.problems, []);
});

// The browser's own console line for a refused WebSocket upgrade.
function refusedSocketNotice(problem) {
  return /WebSocket connection to '.*' failed: .*Unexpected response code: 403/.test(problem);
}

// openPanel without resetting the service settings made before it.
async function openPanelKeepingSettings(t, fragment) {
  const fallback = site.settings.fallback;
  const decide = service.decide;
  const ui = await openPanel(t, fragment);
  site.settings.fallback = fallback;
  service.decide = decide;
  // The page read the fallback when it was served; serve it again with it.
  await ui.page.reload();
  await waitTerminal(ui.terminal);
  return ui;
}

test('a 20 MB output flood ends with its last line shown', async (t) => {
  const ui = await openPanel(t, `#sid=${SID}`);
  const ws = await nextSocket();
  await ws.message(1);
  ws.send({ type: 'connected', sessionId: SID });
  // Numbered lines in 32 KiB output messages.
  let number = 0;
  let fed = 0;
  while (fed < 20 * 1024 * 1024) {
    let chunk = '';
    while (chunk.length < 32768) {
      number += 1;
      chunk += `flood ${number} with some <markup> & text \x1b[32mgreen\x1b[0m\r\n`;
    }
    ws.send({ type: 'output', data: chunk });
    fed += chunk.length;
  }
  ws.send({ type: 'output', data: 'flood-end-marker\r\n$ ' });
  const deadline = Date.now() + 120000;
  while (!(await ui.text()).includes('flood-end-marker')) {
    assert.ok(Date.now() < deadline, 'the end marker never showed');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const lines = (await ui.text()).split('\n');
  assert.equal(lines.at(-3), `flood ${number} with some <markup> & text green`);
  assert.equal(await ui.frame().evaluate(() => document.querySelectorAll('#terminal markup').length), 0);

  await ui.page.screenshot({ path: path.join(artifacts, 'flood.png') });
  assert.deepEqual(ui.problems, []);
});
