// Browser smoke tests of the terminal page in headless Debian Chromium.
// Run: cd tests/web/browser && npm ci && npm test   (about 30 s; needs /usr/bin/chromium)
// Screenshots land in tests/web/browser/artifacts/.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from './server.mjs';
import { launchBrowser, watchPage } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const REJECT = 'Only SSH commands are allowed. Try: ssh root@1.2.3.4 or ssh -p 2222 root@1.2.3.4';

let site;
let chrome;

test.before(async () => {
  site = await startPageServer({
    routes: {
      // A panel page framing the terminal the way the panel does.
      '/panel': (req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(
          '<!doctype html><title>panel</title>' +
            '<iframe id="term" sandbox="allow-scripts" width="900" height="500" src="/terminal?token=t0k#sid=panel-session-0001&fresh=1"></iframe>',
        );
      },
    },
  });
  chrome = await launchBrowser();
});

test.after(async () => {
  await chrome?.close();
  await site?.close();
});

test('the page runs under its CSP and rejects a non-ssh command', async () => {
  const page = await chrome.newPage();
  const problems = await watchPage(page);
  const response = await page.goto(`${site.origin}/terminal?token=abc.def`);
  assert.match(response.headers()['content-security-policy'], /script-src 'self' 'nonce-/);
  const terminal = page.locator('#terminal');
  await terminal.waitFor();
  await page.waitForFunction(() => document.querySelector('#terminal .cursor') !== null);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'terminal');

  await page.keyboard.type('hello');
  await page.keyboard.press('Enter');
  await page.waitForFunction((text) => document.getElementById('terminal').textContent.includes(text), REJECT);
  const shown = await terminal.textContent();
  assert.ok(shown.startsWith('root@velmora:~# hello\n' + REJECT + '\nroot@velmora:~# '), shown);

  // The styles came through the nonce.
  const style = await terminal.evaluate((el) => {
    const s = getComputedStyle(el);
    return [s.whiteSpace, s.paddingTop, s.color, s.backgroundColor];
  });
  assert.deepEqual(style, ['pre-wrap', '12px', 'rgb(209, 213, 219)', 'rgb(0, 0, 0)']);

  await page.keyboard.type('ssh root@');
  await page.screenshot({ path: path.join(artifacts, 'smoke.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

test('the violation watcher is not blind', async () => {
  const page = await chrome.newPage();
  const problems = await watchPage(page);
  await page.goto(`${site.origin}/terminal?token=abc`);
  await page.locator('#terminal .cursor').waitFor();
  // A style attribute is what the policy refuses without 'unsafe-inline'.
  await page.evaluate(() => document.getElementById('terminal').setAttribute('style', 'color: red'));
  await page.waitForTimeout(200);
  assert.ok(problems.some((p) => p.includes('csp violation')), JSON.stringify(problems));
  await page.close();
});

test('the page boots in a sandboxed frame without CSP violations', async () => {
  const page = await chrome.newPage();
  const problems = await watchPage(page);
  await page.goto(`${site.origin}/panel`);
  const frame = page.frameLocator('#term');
  await frame.locator('#terminal .cursor').waitFor();
  await frame.locator('#terminal').click();
  await page.keyboard.type('ssh');
  await page.keyboard.press('Tab');
  await page.keyboard.type('root@');
  await frame.locator('#terminal').getByText('root@velmora:~# ssh root@').waitFor();
  // The fragment can be rewritten inside the sandbox (opaque origin).
  const terminalFrame = page.frames().find((f) => f.url().includes('/terminal'));
  const hash = await terminalFrame.evaluate(() => {
    writeBootParams({ rt: false, fresh: false });
    return location.hash;
  });
  assert.equal(hash, '#sid=panel-session-0001');
  assert.deepEqual(problems, []);
  await page.screenshot({ path: path.join(artifacts, 'framed.png') });
  await page.close();
});

test('a 20 MB output flood keeps the page responsive and bounded', async () => {
  const page = await chrome.newPage();
  const problems = await watchPage(page);
  await page.goto(`${site.origin}/terminal?token=abc`);
  await page.locator('#terminal .cursor').waitFor();
  // Drive the page as an attached session would, in 32 KiB output chunks,
  // eight per task, and count animation frames meanwhile.
  const result = await page.evaluate(async () => {
    connected = true;
    inputMode = 'connected';
    const line = 'flood line with some <markup> & text 0123456789 \x1b[32mgreen\x1b[0m\r\n';
    const chunk = line.repeat(Math.ceil(32768 / line.length));
    let frames = 0;
    let running = true;
    const countFrames = () => {
      frames += 1;
      if (running) requestAnimationFrame(countFrames);
    };
    requestAnimationFrame(countFrames);
    const started = performance.now();
    let longestTask = 0;
    let fed = 0;
    while (fed < 20 * 1024 * 1024) {
      const t0 = performance.now();
      for (let i = 0; i < 8; i++) writeScreen(chunk);
      fed += 8 * chunk.length;
      longestTask = Math.max(longestTask, performance.now() - t0);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    running = false;
    return {
      ms: performance.now() - started,
      frames,
      longestTask,
      scrollback: scrollback.length,
      rows: viewport.length,
      injected: document.querySelectorAll('#terminal markup').length,
      lastLine: document.getElementById('terminal').textContent.split('\n').at(-2),
    };
  });
  console.log('flood:', JSON.stringify(result));
  assert.equal(result.scrollback, 5000);
  assert.equal(result.injected, 0);
  assert.ok(result.frames > 1);
  assert.ok(result.lastLine.startsWith('flood line with some <markup> & text'));
  await page.screenshot({ path: path.join(artifacts, 'flood.png') });
  assert.deepEqual(problems, []);
  await page.close();
});
