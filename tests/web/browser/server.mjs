// Serves the built terminal page the way the service does: placeholders
// filled, a fresh nonce per response and the same Content-Security-Policy.
// Loopback only; used by the browser tests that need a stand-in service.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir } from './stack.mjs';

// The boot block's JSON as the service writes it: '<', '>' and '&' escaped.
function bootJSON(token, wsFallback) {
  return JSON.stringify({ token, wsFallback }).replace(/[<>&]/g, (c) => '\\u00' + c.charCodeAt(0).toString(16));
}

export function contentSecurityPolicy(nonce) {
  return (
    `default-src 'self'; script-src 'self' 'nonce-${nonce}'; style-src 'self' 'nonce-${nonce}'; ` +
    `connect-src 'self'; img-src 'self' data:; frame-ancestors 'self';`
  );
}

// Extra routes: { '/path': (req, res) => ... }; WebSocket upgrades go to
// onUpgrade. settings.fallback may be changed between page loads; every page
// load is recorded in pageLoads.
export function startPageServer({ fallback = '', routes = {}, onUpgrade = null } = {}) {
  const built = process.env.TESSLIN_PAGE_HTML || path.join(buildDir(), 'generated', 'terminal.html');
  const template = fs.readFileSync(built, 'utf8');
  const settings = { fallback };
  const pageLoads = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (routes[url.pathname]) return routes[url.pathname](req, res);
    const token = (url.searchParams.get('token') || '').trim();
    if (!token) {
      res.writeHead(401, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end('invalid or expired terminal token\n');
      return;
    }
    pageLoads.push(req.url);
    const nonce = crypto.randomBytes(16).toString('base64');
    const body = template
      .replaceAll('__CSP_NONCE__', nonce)
      .replace('__BOOT_JSON__', () => bootJSON(token, settings.fallback));
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
      'Content-Security-Policy': contentSecurityPolicy(nonce),
    });
    res.end(body);
  });
  server.on('upgrade', (req, socket, head) => {
    if (onUpgrade) onUpgrade(req, socket, head);
    else socket.destroy();
  });
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      const close = () =>
        new Promise((r) => {
          for (const socket of sockets) socket.destroy();
          server.close(r);
        });
      resolve({ server, port, origin: `http://127.0.0.1:${port}`, settings, pageLoads, close });
    });
  });
}
