// A stand-in for `zarvio_shell --test-bridge` that follows the same page protocol, for working on the
// page without the C++ build:  node e2e/mock-bridge.mjs [DIST_DIR]
// Prints "test-bridge: http://127.0.0.1:PORT/ TOKEN" and serves until stdin closes or a signal.
//   POST /invoke/NAME (X-Bridge-Token)  canned answers for zrv_ping and zrv_get_settings; shell
//                                       commands checked against the page's grant; others not found
//   GET  /events?token=                 server-sent events
//   POST /emit/NAME (X-Bridge-Token)    emits NAME with the request body as payload (test hook)
//   GET  / and assets                   ui/dist with the document fallback and the content policy
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = process.argv[2] ?? fileURLToPath(new URL('../dist/', import.meta.url));
const token = randomBytes(16).toString('hex');

const GRANTED = new Set([
  'plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close', 'plugin:window|maximize',
  'plugin:window|unmaximize', 'plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize',
  'plugin:window|show', 'plugin:window|hide', 'plugin:dialog|open', 'plugin:dialog|message',
  'plugin:event|listen', 'plugin:event|unlisten', 'plugin:log|log', 'plugin:notification|notify', 'plugin:shell|open',
]);

const settings = {
  version: 1, language: 'zh-CN', theme: 'system', autoStart: false, minimizeToTray: true,
  autoUpdateIndicators: false, telemetryEnabled: true, sidebarCollapsed: false, customTerminalPaths: [],
  terminalDataDirOverrides: [], favoriteToolIds: [],
  download: { maxConcurrent: 2, retryTimes: 3, verifySha256: true },
  advanced: { manifestEndpoint: 'https://www.kelvra.example/wp-json/kelvra-toolbox/v1/manifest', logLevel: 'info', verifySignatures: true, backupRetentionDays: 30 },
};

function answer(name) {
  if (name === 'zrv_ping')
    return [200, { name: 'Kelvra工具箱', version: '1.0.6', ts: new Date().toISOString().replace('Z', '+00:00'), os: 'windows', arch: 'x86_64' }];
  if (name === 'zrv_get_settings') return [200, settings];
  if (name.startsWith('plugin:')) {
    if (!GRANTED.has(name)) return [400, `Command ${name} not allowed by ACL`];
    return [200, null];
  }
  return [400, `Command ${name} not found`];
}

function policy() {
  const doc = readFileSync(join(dist, 'index.html'), 'utf8');
  const hashes = [...doc.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    (m) => `'sha256-${createHash('sha256').update(m[1]).digest('base64')}'`,
  );
  return `default-src 'self'; img-src 'self' data:; connect-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' ${hashes.join(' ')}`;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.ico': 'image/x-icon' };

function serveAsset(path, res) {
  const candidates = [path === '' || path === '/' ? '/index.html' : path, `${path}.html`, `${path.replace(/\/$/, '')}/index.html`, '/index.html'];
  for (const c of candidates) {
    const file = normalize(join(dist, c));
    if (!file.startsWith(normalize(dist))) continue;
    if (existsSync(file) && statSync(file).isFile()) {
      const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' };
      if (file.endsWith('.html')) headers['Content-Security-Policy'] = policy();
      res.writeHead(200, headers);
      res.end(readFileSync(file));
      return;
    }
  }
  res.writeHead(404).end('page not built');
}

const streams = new Set();
function emit(name, payloadText) {
  for (const s of streams) s.write(`event: ${name}\ndata: ${payloadText}\n\n`);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = decodeURIComponent(url.pathname);
  if (path.startsWith('/invoke/') || path.startsWith('/emit/')) {
    if (req.headers['x-bridge-token'] !== token) return res.writeHead(403).end('forbidden');
    const body = await readBody(req);
    if (path.startsWith('/emit/')) {
      emit(path.slice('/emit/'.length), body || 'null');
      return res.writeHead(200, { 'Content-Type': 'application/json' }).end('null');
    }
    try {
      JSON.parse(body || '{}');
    } catch {
      return res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify('invalid JSON body'));
    }
    const [status, value] = answer(path.slice('/invoke/'.length));
    return res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
  }
  if (path === '/events') {
    if (url.searchParams.get('token') !== token) return res.writeHead(403).end('forbidden');
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    res.write(': connected\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') return res.writeHead(405).end();
  serveAsset(path, res);
});

server.listen(0, '127.0.0.1', () => {
  console.log(`test-bridge: http://127.0.0.1:${server.address().port}/ ${token}`);
});
const stop = () => {
  for (const s of streams) s.end();
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();
