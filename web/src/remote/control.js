// Control-service requests: one JSON POST each, and the stored identity.
import { TEXT, TransportError, serviceOrigin } from './rules.js';

export const IDENTITY_KEY = 'zarn.identity.v1';
const REQUEST_MS = 22000;
const ANONYMOUS = new Set(['deleteStatus']);

// env: {fetch, storage, origin, kind ("desktop"|"mobile"|"web"), vault:
// {load(server), save(server, token)} or null, setTimeout, clearTimeout}.
export class Control {
  constructor(env) {
    this.env = env;
    this.auth = null;
    this.identity = 0; // raised whenever `auth` is replaced or forgotten
    this.onRevoked = () => {};
    this.onForget = () => {};
  }

  // Identity at start; a vault that gives no token leaves nobody signed in.
  async start() {
    let stored;
    try { stored = JSON.parse(this.env.storage.getItem(IDENTITY_KEY) || 'null'); } catch { stored = null; }
    if (!stored || typeof stored.email !== 'string' || !stored.email) return;
    let server;
    try { server = serviceOrigin(stored.server); } catch { return; }
    let token = '';
    if (this.env.vault && this.env.kind === 'mobile') {
      try { token = await this.env.vault.load(server); } catch { token = ''; }
      if (typeof token !== 'string' || !token) return;
    }
    this.auth = { server, email: stored.email, token };
    this.identity++;
  }

  // Fills a missing token from the vault (the desktop asks the agent).
  async load() {
    const a = this.auth;
    if (a && !a.token && this.env.vault) {
      let token = '';
      try { token = await this.env.vault.load(a.server); } catch { token = ''; }
      if (this.auth === a && typeof token === 'string' && token) this.auth = { ...a, token };
    }
    return this.auth ? { ...this.auth } : null;
  }

  async remember(server, email, token) {
    const s = this.env.storage;
    const vault = this.env.vault;
    try {
      s.removeItem(IDENTITY_KEY);
      if (vault) {
        const ok = await vault.save(server, token);
        if (ok !== true) throw new Error('vault');
      }
      s.setItem(IDENTITY_KEY, JSON.stringify({ server, email }));
    } catch {
      try { if (vault) await vault.save(server, ''); } catch { /* best effort */ }
      this.post(server, 'logout', {}, token, 3000).catch(() => {});
      throw new TransportError(TEXT.saveLogin);
    }
    this.auth = { server, email, token };
    this.identity++;
  }

  async forget() {
    const a = this.auth;
    this.auth = null;
    this.identity++;
    this.onForget();
    try { this.env.storage.removeItem(IDENTITY_KEY); } catch { /* cleared below anyway */ }
    if (a && this.env.vault) {
      try { await this.env.vault.save(a.server, ''); } catch { /* nothing more to do */ }
    }
  }

  kind() { return this.env.kind; }

  // One POST to server + "/v1"; answers `data` or throws with `status`.
  async post(server, op, params, token, ms = REQUEST_MS, signal, anonymous = false) {
    const ctl = new AbortController();
    const timer = this.env.setTimeout(() => ctl.abort(), ms);
    const onAbort = () => ctl.abort();
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    const headers = { 'Content-Type': 'application/json', 'X-Zarn-Client': this.env.kind };
    if (token) headers.Authorization = 'Bearer ' + token;
    const web = this.env.kind === 'web';
    let res;
    try {
      res = await this.env.fetch(server + '/v1', {
        method: 'POST', redirect: 'error', headers, signal: ctl.signal,
        credentials: web && !anonymous ? 'same-origin' : 'omit',
        body: JSON.stringify({ ...params, op }),
      });
    } catch {
      throw new TransportError(signal && signal.aborted ? TEXT.cancelled : TEXT.unavailable);
    } finally {
      this.env.clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
    }
    let body = null;
    try { body = await res.json(); } catch { body = null; }
    if (!res.ok || (body && typeof body.error === 'string' && body.error)) {
      const text = body && typeof body.error === 'string' && body.error ? body.error : TEXT.unavailable;
      throw new TransportError(text, res.status);
    }
    return body ? body.data : null;
  }

  // The control-service road of call().
  async request(op, params = {}, transfer = {}) {
    const p = params || {};
    if (op === 'deleteStatus') {
      const server = serviceOrigin(p.server);
      if (typeof p.receipt !== 'string' || p.receipt.length < 32 || p.receipt.length > 128) {
        throw new TransportError(TEXT.receiptInvalid);
      }
      return this.post(server, op, { receipt: p.receipt }, '', REQUEST_MS, transfer.signal, true);
    }
    const anonymousCode = op === 'login' || (op === 'requestCode' && p.purpose !== 'delete');
    let auth = null;
    if (!anonymousCode) {
      const before = this.identity;
      auth = await this.load();
      if (transfer.signal && transfer.signal.aborted) throw new TransportError(TEXT.cancelled);
      if (this.identity !== before) throw new TransportError(TEXT.identityChanged);
    } else {
      auth = this.auth;
    }
    let server;
    if ((op === 'login' || op === 'requestCode') && p.server) server = serviceOrigin(p.server);
    else if (auth) server = auth.server;
    else server = serviceOrigin(this.env.origin + '/');
    if (this.env.kind === 'web' && server !== this.env.origin) throw new TransportError(TEXT.sameOrigin);
    let body = p;
    if (op === 'delete') {
      if (!auth || serviceOrigin(p.server) !== auth.server) throw new TransportError(TEXT.deleteServer);
      body = { code: p.code, receipt: p.receipt };
    }
    const token = auth && auth.server === server && op !== 'login' && (op !== 'requestCode' || p.purpose === 'delete') ? auth.token : '';
    const identity = this.identity;
    try {
      return await this.post(server, op, body, token, REQUEST_MS, transfer.signal);
    } catch (e) {
      if (e.status === 401 && !['requestCode', 'login', 'delete'].includes(op) && this.identity === identity && this.auth) {
        await this.forget();
        this.onRevoked();
      }
      throw e;
    }
  }
}
