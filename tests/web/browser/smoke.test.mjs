// Browser smoke tests of the terminal page in headless Debian Chromium.
// Run: cd tests/web/browser && npm ci && npm test   (about 30 s; needs /usr/bin/chromium)
// Screenshots land in tests/web/browser/artifacts/.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from './server.mjs';
import { launchBrowser, watchPage, screenText, waitTerminal } from './browser.mjs';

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
  await waitTerminal(terminal);
  assert.equal(await page.evaluate(() => document.getElementById('terminal').contains(document.activeElement)), true);

  await page.keyboard.type('hello');
  await page.keyboard.press('Enter');
  await page.waitForFunction((text) => document.getElementById('terminal').textContent.includes(text), REJECT);
  const shown = await screenText(terminal);
  assert.equal(shown, 'root@velmora:~# hello\n' + REJECT + '\nroot@velmora:~#');

  // The page's style and xterm.js's own came through the nonce: the helper
  // textarea is hidden by xterm.css, the theme colours the rows, and every
  // style element xterm.js added at run time carries the nonce.
  const style = await page.evaluate(() => {
    const textarea = getComputedStyle(document.querySelector('#terminal .xterm-helper-textarea'));
    const rows = getComputedStyle(document.querySelector('#terminal .xterm-rows'));
    const styles = [...document.querySelectorAll('style')];
    return {
      textarea: [textarea.position, textarea.opacity],
      rows: rows.color,
      styles: styles.length,
      unnonced: styles.filter((e) => !e.nonce).length,
    };
  });
  assert.deepEqual(style.textarea, ['absolute', '0']);
  assert.equal(style.rows, 'rgb(209, 213, 219)');
  assert.ok(style.styles >= 2, JSON.stringify(style));
  assert.equal(style.unnonced, 0);

  await page.keyboard.type('ssh root@');
  await page.screenshot({ path: path.join(artifacts, 'smoke.png') });
  assert.deepEqual(problems, []);
  await page.close();
});

test('the violation watcher is not blind', async () => {
  const page = await chrome.newPage();
  const problems = await watchPage(page);
  await page.goto(`${site.origin}/terminal?token=abc`);
  await waitTerminal(page.locator('#terminal'));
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
  const terminal = page.frameLocator('#term').locator('#terminal');
  await waitTerminal(terminal);
  await terminal.click();
  await page.keyboard.type('ssh');
  await page.keyboard.press('Tab');
  await page.keyboard.type('root@');
  const deadline = Date.now() + 5000;
  while (!(await screenText(terminal)).endsWith('root@velmora:~# ssh root@') && Date.now() < deadline) {
    await page.waitForTimeout(30);
  }
  assert.equal(await screenText(terminal), 'root@velmora:~# ssh root@');
  assert.deepEqual(problems, []);
  await page.screenshot({ path: path.join(artifacts, 'framed.png') });
  await page.close();
});
