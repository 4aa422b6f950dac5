// Serves the terminal page template the way the service does: placeholders
// filled, a fresh nonce per response and the same Content-Security-Policy.
// Loopback only; used by the browser tests until they run against the service.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const templatePath = path.resolve(here, '../../../src/web/terminal.html');

function escapeHtml(text) {
  return String(text).replace(/[&'<>"]/g, (c) => ({ '&': '&amp;', "'": '&#39;', '<': '&lt;', '>': '&gt;', '"': '&#34;' })[c]);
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
  const template = fs.readFileSync(templatePath, 'utf8');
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
      .replaceAll('__TOKEN__', escapeHtml(token))
      .replaceAll('__USER__', escapeHtml('user-1'))
      .replaceAll('__WS_FALLBACK__', escapeHtml(settings.fallback));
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
