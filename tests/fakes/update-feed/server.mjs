// A release feed for the updater's tests: HTTPS listeners with the
// certificates the test made, release declarations signed here with a fresh
// Ed25519 key over a payload this server builds itself, packages with
// scripted faults, and a recording HTTP proxy. Node built-ins only.
//
//   node tests/fakes/update-feed/server.mjs --config '{"listeners":[{"name":"good","cert":"c.pem","key":"k.pem"}]}'
//
// Prints one line once listening: {"ports":{name:port},"control":N,
// "proxy":P,"publicKey":"<base64 of the 32 key bytes>"}. Exits when its
// stdin closes. The plain-HTTP control API on 127.0.0.1:
//   POST /routes {"path":..., "kind":"bytes"|"feed"|"redirect"|"status", ...}
//   GET  /log?since=I&kind=K&path=P&wait=MS  events after index I (long poll)
//   POST /release?path=P                      lets held bodies go on
//   GET  /proxy                               CONNECT targets the proxy saw
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import zlib from 'node:zlib';
import { parseArgs } from 'node:util';

// The signer's own copy of the domain tag: 23 bytes, closed by a zero byte.
const DOMAIN_TAG = Buffer.from('zarn-ostrel-release-v1\0', 'latin1');
const BLOCK = 64 * 1024;

const { values } = parseArgs({ options: { config: { type: 'string', default: '{}' } } });
const config = JSON.parse(values.config);

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(12);

const routes = new Map();
const events = [];
const waiters = new Set();
const held = new Map(); // path -> [resume functions]
const connects = [];

function record(ev) {
  events.push(ev);
  for (const w of [...waiters]) w();
}

// Package bytes: one pseudo-random block from the seed, repeated.
function block(seed) {
  const out = Buffer.alloc(BLOCK);
  let h = crypto.createHash('sha256').update(String(seed)).digest();
  for (let i = 0; i < BLOCK; i += 32) {
    h.copy(out, i);
    h = crypto.createHash('sha256').update(h).digest();
  }
  return out;
}

function bytesOf(blk, from, to) {
  const parts = [];
  for (let at = from; at < to; ) {
    const off = at % BLOCK;
    const n = Math.min(BLOCK - off, to - at);
    parts.push(blk.subarray(off, off + n));
    at += n;
  }
  return Buffer.concat(parts);
}

function definePackage(r) {
  r.block = block(r.seed ?? r.path);
  const h = crypto.createHash('sha256');
  for (let at = 0; at < r.size; at += BLOCK) h.update(bytesOf(r.block, at, Math.min(r.size, at + BLOCK)));
  r.sha256 = h.digest('hex');
}

// JSON as the program signs it: compact, with <, >, &, U+2028 and U+2029 escaped.
function canonical(obj, escapeHtml = true) {
  const text = JSON.stringify(obj);
  if (!escapeHtml) return text;
  return text.replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function escapeLetters(text) {
  // Inside string values only: every ASCII letter as a \u escape.
  return text.replace(/"((?:[^"\\]|\\.)*)"(?=\s*[,}])/g, (m, inner) =>
    '"' + inner.replace(/[A-Za-z]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '"');
}

function declaration(r, req) {
  const pkg = r.package ? routes.get(r.package) : undefined;
  const rel = {
    version: '1.2.0',
    platform: 'linux-amd64',
    url: pkg ? `https://${req.headers.host}${r.package}` : '',
    size: pkg ? pkg.size : 1,
    sha256: pkg ? pkg.sha256 : '0'.repeat(64),
    expiresAt: Date.now() + 3600 * 1000,
    ...(r.release || {}),
  };
  const fields = {
    version: rel.version, platform: rel.platform, url: rel.url,
    size: rel.size, sha256: rel.sha256, expiresAt: rel.expiresAt,
  };
  const sign = r.sign || 'canonical';
  let signature;
  if (sign !== 'none') {
    const payload = Buffer.concat([DOMAIN_TAG, Buffer.from(canonical(fields, sign !== 'plain'), 'utf8')]);
    signature = crypto.sign(null, payload, privateKey).toString('base64');
  }
  if (r.signature !== undefined) signature = r.signature;
  let doc = { ...fields };
  if (signature !== undefined) doc.signature = signature;
  Object.assign(doc, r.extra || {});
  const layout = r.layout || 'canonical';
  if (layout === 'reversed') doc = Object.fromEntries(Object.entries(doc).reverse());
  let text = layout === 'spaced' ? JSON.stringify(doc, null, 2) + '\n \t\n' : canonical(doc);
  if (layout === 'escaped') text = escapeLetters(text);
  if (r.padTo) text += ' '.repeat(Math.max(0, r.padTo - Buffer.byteLength(text)));
  return text;
}

function sendBytes(r, req, res) {
  const status = r.status || 200;
  const total = r.size + (r.extra || 0);
  const headers = {};
  if (r.encoding === 'gzip') {
    const body = zlib.gzipSync(bytesOf(r.block, 0, r.size));
    res.writeHead(status, { 'Content-Encoding': 'gzip', 'Content-Length': body.length });
    res.end(body);
    return;
  }
  if (r.length === undefined || r.length === 'exact') headers['Content-Length'] = total;
  else if (typeof r.length === 'number') headers['Content-Length'] = r.length;
  if (status === 206) headers['Content-Range'] = `bytes 0-${total - 1}/${total}`;
  res.writeHead(status, headers);
  if (status === 204 || status === 304) {
    res.end();
    return;
  }
  let at = 0;
  let done = false;
  res.on('close', () => {
    if (!done) record({ kind: 'closed', path: r.path, sent: at });
  });
  const pump = () => {
    while (at < total) {
      if (r.cutAt !== undefined && at >= r.cutAt) {
        record({ kind: 'cut', path: r.path, sent: at });
        res.socket.destroy();
        return;
      }
      if (r.holdAt !== undefined && at >= r.holdAt && !r.released) {
        const list = held.get(r.path) || [];
        list.push(pump);
        held.set(r.path, list);
        record({ kind: 'held', path: r.path, sent: at });
        return;
      }
      let end = Math.min(total, at + BLOCK);
      if (r.cutAt !== undefined && at < r.cutAt) end = Math.min(end, r.cutAt);
      if (r.holdAt !== undefined && at < r.holdAt && !r.released) end = Math.min(end, r.holdAt);
      const chunk = bytesOf(r.block, at, end);
      at = end;
      if (!res.write(chunk)) {
        res.once('drain', pump);
        return;
      }
    }
    done = true;
    res.end();
    record({ kind: 'sent', path: r.path, sent: at });
  };
  pump();
}

function serve(listener) {
  return (req, res) => {
    const path = req.url.split('?')[0];
    record({ kind: 'request', listener, path, headers: req.headers });
    const r = routes.get(path);
    if (!r) {
      res.writeHead(404).end();
      return;
    }
    switch (r.kind) {
      case 'bytes':
        if (r.noHeaders) return; // never answers
        sendBytes(r, req, res);
        return;
      case 'feed': {
        const text = r.raw !== undefined ? r.raw : declaration(r, req);
        const headers = { 'Content-Type': 'application/json' };
        if (r.length !== 'none') headers['Content-Length'] = Buffer.byteLength(text);
        res.writeHead(r.status || 200, headers);
        res.end(text);
        return;
      }
      case 'redirect':
        res.writeHead(r.status || 302, { Location: r.to }).end();
        return;
      case 'status':
        res.writeHead(r.status, r.headers || {}).end(r.body || '');
        return;
      default:
        res.writeHead(500).end();
    }
  };
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

async function control(req, res) {
  const url = new URL(req.url, 'http://control');
  const reply = (obj) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  if (req.method === 'POST' && url.pathname === '/routes') {
    const r = JSON.parse(await readBody(req));
    if (r.kind === 'bytes') definePackage(r);
    routes.set(r.path, r);
    reply({ path: r.path, sha256: r.sha256 ?? null, size: r.size ?? null });
    return;
  }
  if (req.method === 'POST' && url.pathname === '/release') {
    const path = url.searchParams.get('path');
    const r = routes.get(path);
    if (r) r.released = true;
    const list = held.get(path) || [];
    held.delete(path);
    for (const resume of list) resume();
    reply({ released: list.length });
    return;
  }
  if (url.pathname === '/log') {
    const since = Number(url.searchParams.get('since') || 0);
    const kind = url.searchParams.get('kind');
    const path = url.searchParams.get('path');
    const match = () => events.slice(since).filter((e) => (!kind || e.kind === kind) && (!path || e.path === path));
    const wait = Number(url.searchParams.get('wait') || 0);
    const finish = () => reply({ next: events.length, events: match() });
    if (match().length > 0 || wait <= 0) return finish();
    const timer = setTimeout(() => {
      waiters.delete(check);
      finish();
    }, wait);
    const check = () => {
      if (match().length === 0) return;
      clearTimeout(timer);
      waiters.delete(check);
      finish();
    };
    waiters.add(check);
    return;
  }
  if (url.pathname === '/proxy') {
    reply({ connects });
    return;
  }
  res.writeHead(404).end();
}

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

const ports = {};
for (const l of config.listeners || []) {
  const opts = { cert: fs.readFileSync(l.cert), key: fs.readFileSync(l.key) };
  if (l.tls11) Object.assign(opts, { minVersion: 'TLSv1.1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' });
  const server = https.createServer(opts, serve(l.name));
  server.keepAliveTimeout = 0;
  ports[l.name] = await listen(server, l.host || '127.0.0.1');
}

const controlServer = http.createServer((req, res) => {
  control(req, res).catch((e) => {
    res.writeHead(500).end(String(e));
  });
});
const controlPort = await listen(controlServer, '127.0.0.1');

// Records each CONNECT and refuses it: a request that reaches it went the wrong way.
const proxy = http.createServer((req, res) => res.writeHead(502).end());
proxy.on('connect', (req, socket) => {
  connects.push(req.url);
  socket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
});
const proxyPort = await listen(proxy, '127.0.0.1');

process.stdout.write(JSON.stringify({ ports, control: controlPort, proxy: proxyPort,
  publicKey: rawPublic.toString('base64') }) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
