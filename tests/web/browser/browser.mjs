// Starts the system's Chromium (never a downloaded one) through playwright-core.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.TESSLIN_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser() {
  // A persistent context on a fresh, throw-away profile directory.
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesslin-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1000, height: 600 },
    });
  } catch (error) {
    fs.rmSync(userDataDir, { recursive: true, force: true });
    throw error;
  }
  return {
    context,
    async newPage() {
      return context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Collects CSP violations (from every frame) and console errors of a page.
export async function watchPage(page) {
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`csp violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // The browser's own favicon request carries no token and gets the 401,
    // as it does from the service.
    const source = message.location().url || '';
    if (/\/favicon\.ico$/.test(source)) return;
    problems.push(`console: ${message.text()} (${source})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  return problems;
}

// The terminal's visible rows as text (trailing blanks of each row and blank
// rows at the bottom dropped), read from xterm.js's DOM renderer inside `el`.
export function readScreen(el) {
  const rows = [...el.querySelectorAll('.xterm-rows > div')].map((row) =>
    row.textContent.replace(/\u00a0/g, ' ').trimEnd(),
  );
  while (rows.length > 0 && rows[rows.length - 1] === '') rows.pop();
  return rows.join('\n');
}

// The screen text of the #terminal element a locator names.
export function screenText(locator) {
  return locator.evaluate(readScreen);
}

// Waits until the page drew its terminal (xterm.js opened and the first row written).
export async function waitTerminal(locator, timeout = 15000) {
  await locator.locator('.xterm-rows > div').first().waitFor({ timeout });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Opens `url`, a panel page that frames the terminal as #term, in a new page of
// `browser` and waits until the terminal is drawn. The page closes when the test `t`
// ends, if one is given. Screen waits give up after `waitMs` unless told otherwise;
// typeLine clicks into the terminal first unless `clickToType` is false (a click
// reaches a program that reads the mouse, and ends a selection).
export async function openTerminalPanel(browser, url, { t, waitMs = 15000, clickToType = true } = {}) {
  const page = await browser.newPage();
  t?.after(() => page.close());
  const problems = await watchPage(page);
  await page.goto(url);
  const terminal = page.frameLocator('#term').locator('#terminal');
  await waitTerminal(terminal);
  const ui = {
    page,
    problems,
    terminal,
    frame: () => page.frames().find((f) => f.url().includes('/terminal')),
    text: () => screenText(terminal),
    // The screen text once `predicate` holds for it; else fails naming `what`.
    async waitFor(predicate, what, timeoutMs = waitMs) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const text = await screenText(terminal).catch(() => '');
        if (predicate(text)) return text;
        if (Date.now() > deadline) throw new Error(`${what} not shown; screen is ${JSON.stringify(text)}`);
        await sleep(50);
      }
    },
    waitText(needle, timeoutMs) {
      return ui.waitFor((text) => text.includes(needle), JSON.stringify(needle), timeoutMs);
    },
    // Waits until the screen ends with the remote shell's prompt (and the cursor).
    waitShellPrompt() {
      return ui.waitFor((text) => text.trimEnd().endsWith('$'), 'the shell prompt');
    },
    async typeLine(line) {
      if (clickToType) await terminal.click();
      await page.keyboard.type(line);
      await page.keyboard.press('Enter');
    },
  };
  return ui;
}
