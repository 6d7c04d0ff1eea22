// The fake control service's state: its configuration, set by tests, and
// everything it recorded (connections, frames, refusals, heartbeats), with
// waiting for records to appear.
import { EventEmitter } from 'node:events';
import { Accounts } from './accounts.mjs';

export const DEFAULT_CONFIG = Object.freeze({
  token: 'token-1',
  deviceId: '0123456789abcdef0123456789abcdef01234567',
  trickle: false,
  delta: false,
  leaseMs: 1000, // 0: no "lease" frames
  ready: true, // send "ready" on every accepted connection
  readyId: null, // the "ready" frame's ID; null: deviceId
  logins: {}, // login -> verdict of its checks; unknown logins are invalid
  answerChecks: true,
  checkDelayMs: 0,
  rejectStatus: 0, // answer every host upgrade with this HTTP status
  // Sign-in: email -> password of the accounts POST /v1/session accepts; a
  // signed-in account gets `token`. (The account endpoint /v1 signs in by
  // e-mail code instead: see accounts.mjs.)
  accounts: {},
  // Accept a new device id registered ("X-Register: 1") with `token`; it
  // becomes `deviceId`.
  acceptRegistration: false,
});

export class ServiceState {
  constructor(config = {}) {
    this.events = new EventEmitter();
    this.events.setMaxListeners(0);
    this.reset(config);
  }

  reset(config = {}) {
    this.config = { ...DEFAULT_CONFIG, ...config };
    this.connections = []; // every upgrade request to /v1/host, refused or not
    this.frames = []; // every accepted frame the host sent
    this.refusals = []; // frames refused, with why
    this.heartbeats = []; // accepted heartbeats with the overview they left
    this.overview = new Map(); // id -> event, as the heartbeats built it
    this.offers = new Map(); // offer id -> { login, trickle, conn, client }
    this.tlsErrors = 0;
    this.accounts = new Accounts(); // users, logins, devices of /v1
    this.accountOps = [];
    this.changed();
  }

  configure(patch) {
    this.config = { ...this.config, ...patch };
    this.events.emit('config');
    this.changed();
  }

  changed() {
    this.events.emit('changed');
  }

  // The host connection that is open and newest, or null.
  current() {
    for (let i = this.connections.length - 1; i >= 0; i--) {
      const c = this.connections[i];
      if (c.open && c.socket) return c;
    }
    return null;
  }

  refuse(conn, reason, text) {
    this.refusals.push({ conn: conn.n, reason, text: String(text).slice(0, 2000), at: Date.now() });
    this.changed();
  }

  // Resolves with pick()'s value once it is not null, or with whatever it
  // gives (possibly null) when timeoutMs have passed.
  waitFor(pick, timeoutMs) {
    return new Promise((resolve) => {
      const first = pick();
      if (first != null || !(timeoutMs > 0)) return resolve(first);
      let timer = null;
      const finish = (v) => {
        clearTimeout(timer);
        this.events.off('changed', listener);
        resolve(v);
      };
      const listener = () => {
        const v = pick();
        if (v != null) finish(v);
      };
      timer = setTimeout(() => finish(pick()), timeoutMs);
      this.events.on('changed', listener);
    });
  }
}
