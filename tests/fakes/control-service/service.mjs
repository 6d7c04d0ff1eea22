// The fake control service: the service's own endpoints on one server
// (plain HTTP, or HTTPS with the certificate a test passes), and the test
// routes (control API and the test page's relay) on a second, plain one.
// Routes live in routes/, one module each, so that later endpoints (the
// preview gateway /v1/preview, the account API /v1) join the table below.
//
//   import { startControlService } from './service.mjs';
//   const svc = await startControlService({ port: 0, config: { trickle: true } });
//   svc.port, svc.control, svc.state;  await svc.close();
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import { createAccountRoute } from './routes/account.mjs';
import { createSessionRoute } from './routes/session.mjs';
import { createClientRoute } from './routes/client.mjs';
import { createControlRoute } from './routes/control.mjs';
import { createHostRoute } from './routes/host.mjs';
import { ServiceState } from './state.mjs';

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

function notFound(socket) {
  socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
}

// options: port, controlPort, host (127.0.0.1), tls ({cert, key} PEM texts), config,
// webRoot (a folder served at the service's own origin).
export async function startControlService(options = {}) {
  const bind = options.host ?? '127.0.0.1';
  const state = new ServiceState(options.config);

  const sendRaw = (text) => {
    const c = state.current();
    if (!c) return false;
    c.socket.send(text);
    return true;
  };
  const sendToHost = (frame) => sendRaw(JSON.stringify(frame));

  let client = null;
  const host = createHostRoute(state, { relayToClient: (o, f) => client.relayToClient(o, f) });
  client = createClientRoute(state, sendToHost);
  const control = createControlRoute(state, { host, client, sendToHost, sendRaw });

  // The service's own endpoints, by path.
  const serviceUpgrades = { [host.path]: host.upgrade };
  const testUpgrades = { [client.path]: client.upgrade };

  const main = options.tls
    ? https.createServer({ cert: options.tls.cert, key: options.tls.key })
    : http.createServer();
  const account = createAccountRoute(state, client, {
    revokeLogin: (login) => sendToHost({ Type: 'revoke', Login: login }),
  });
  const session = createSessionRoute(state);
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  main.on('request', (req, res) => {
    const url = new URL(req.url, 'http://service');
    if (url.pathname === account.path) {
      // The desktop window's page has an origin of its own: it asks first.
      if (req.headers.origin) {
        res.setHeader('access-control-allow-origin', req.headers.origin);
        res.setHeader('vary', 'Origin');
      }
      if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'access-control-allow-methods': 'POST',
          'access-control-allow-headers': 'content-type, authorization, x-zarn-client',
          'access-control-max-age': '600',
        });
        return res.end();
      }
      if (req.method === 'POST') return account.request(req, res);
    }
    if (url.pathname === session.path) return session.request(req, res);
    // The hosted web client: the bundled front-end, when a test gives it.
    if (req.method === 'GET' && options.webRoot) {
      const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      const file = path.resolve(options.webRoot, rel);
      if (file.startsWith(path.resolve(options.webRoot) + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
        return res.end(fs.readFileSync(file));
      }
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  });
  main.on('upgrade', (req, socket, head) => {
    const route = serviceUpgrades[new URL(req.url, 'http://service').pathname];
    route ? route(req, socket, head) : notFound(socket);
  });
  main.on('tlsClientError', () => {
    state.tlsErrors++;
    state.changed();
  });

  const test = http.createServer((req, res) => control.request(req, res));
  test.on('upgrade', (req, socket, head) => {
    const route = testUpgrades[new URL(req.url, 'http://control').pathname];
    route ? route(req, socket, head) : notFound(socket);
  });

  const port = await listen(main, options.port ?? 0, bind);
  const controlPort = await listen(test, options.controlPort ?? 0, bind);

  return {
    port,
    control: controlPort,
    tls: !!options.tls,
    state,
    async close() {
      host.drop();
      host.close();
      client.close();
      main.closeAllConnections?.();
      test.closeAllConnections?.();
      await Promise.all([new Promise((r) => main.close(r)), new Promise((r) => test.close(r))]);
    },
  };
}
