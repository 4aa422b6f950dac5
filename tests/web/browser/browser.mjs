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
