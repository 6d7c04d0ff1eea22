// The fake service's accounts: users signed in by e-mail code, their logins
// (each with its own bearer token), registered devices, push installations
// and account deletions. Pure bookkeeping; routes/account.mjs serves it.
//
//   const a = new Accounts();
//   const code = a.requestCode('bob@example.com', 'login');
//   const login = a.login('bob@example.com', code.code, 'web');  // {id, token, ...}
//   a.byToken(login.token);  // the login, or null once revoked
import { randomBytes, randomInt } from 'node:crypto';

export const CODE_MS = 10 * 60 * 1000;
export const CODE_TRIES = 5;
const EMAIL = /^[^\s@]{1,64}@[^\s@]{1,190}$/;

export const TEXT = Object.freeze({
  lost: '登录已失效，请重新登录',
  badEmail: '邮箱地址无效',
  badCode: '验证码错误或已过期',
  badPurpose: '验证码用途无效',
  badReceipt: '注销核实凭据无效',
  noDevice: '设备不存在或已移除',
  noLogin: '登录记录不存在',
  badInstallation: '推送安装标识无效',
  badSubscription: '推送订阅无效',
  noSubscription: '此设备尚未开启推送',
  badNotice: '通知标识无效',
});

// A refusal with its HTTP status.
export class Refusal extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

const hex = (n) => randomBytes(n).toString('hex');
const vapidKey = () => Buffer.concat([Buffer.from([4]), randomBytes(64)]).toString('base64url');

export class Accounts {
  constructor() {
    this.users = new Map(); // email -> {id, email, createdAt}
    this.codes = new Map(); // email + "\n" + purpose -> {code, expires, tries}
    this.logins = new Map(); // login id -> {id, token, userId, email, client, createdAt, lastSeen, revoked}
    this.tokens = new Map(); // token -> login id
    this.devices = new Map(); // device id -> {id, userId, name, registeredAt}
    this.installations = new Map(); // installation -> {installation, userId, loginId, subscription, key, acks}
    this.pushes = []; // {installation, kind, id, at}
    this.deletions = new Map(); // receipt -> {status, at}
    this.publicKey = vapidKey();
  }

  requestCode(email, purpose = 'login', login = null) {
    if (purpose !== 'login' && purpose !== 'delete') throw new Refusal(400, TEXT.badPurpose);
    if (purpose === 'delete') {
      if (!login) throw new Refusal(401, TEXT.lost);
      email = email || login.email;
      if (email !== login.email) throw new Refusal(400, TEXT.badEmail);
    }
    if (typeof email !== 'string' || !EMAIL.test(email)) throw new Refusal(400, TEXT.badEmail);
    const code = String(randomInt(0, 1000000)).padStart(6, '0');
    const entry = { code, email, purpose, expires: Date.now() + CODE_MS, tries: 0 };
    this.codes.set(email + '\n' + purpose, entry);
    return entry;
  }

  // The code is used up by a success and by too many wrong tries.
  takeCode(email, purpose, code) {
    const key = email + '\n' + purpose;
    const entry = this.codes.get(key);
    if (!entry || entry.expires < Date.now()) throw new Refusal(400, TEXT.badCode);
    if (typeof code !== 'string' || code !== entry.code) {
      if (++entry.tries >= CODE_TRIES) this.codes.delete(key);
      throw new Refusal(400, TEXT.badCode);
    }
    this.codes.delete(key);
  }

  login(email, code, client = 'web') {
    if (typeof email !== 'string' || !EMAIL.test(email)) throw new Refusal(400, TEXT.badEmail);
    this.takeCode(email, 'login', code);
    let user = this.users.get(email);
    if (!user) {
      user = { id: 'u' + hex(8), email, createdAt: Date.now() };
      this.users.set(email, user);
    }
    const now = Date.now();
    const login = { id: 'l' + hex(12), token: 'zt_' + hex(24), userId: user.id, email, client, createdAt: now, lastSeen: now, revoked: false };
    this.logins.set(login.id, login);
    this.tokens.set(login.token, login.id);
    return login;
  }

  // The live login of a token, or null (unknown, revoked, or its user deleted).
  byToken(token) {
    const id = typeof token === 'string' ? this.tokens.get(token) : undefined;
    const login = id ? this.logins.get(id) : undefined;
    if (!login || login.revoked) return null;
    login.lastSeen = Date.now();
    return login;
  }

  // Whether a login id names a live login (the host's login checks).
  valid(loginId) {
    const login = this.logins.get(loginId);
    return !!login && !login.revoked;
  }

  // Revokes one of the user's logins; answers the revoked login.
  revoke(login, id) {
    const target = this.logins.get(id);
    if (!target || target.userId !== login.userId || target.revoked) throw new Refusal(404, TEXT.noLogin);
    target.revoked = true;
    return target;
  }

  listLogins(login) {
    return [...this.logins.values()].filter((l) => l.userId === login.userId && !l.revoked).map((l) => ({
      id: l.id, client: l.client, createdAt: l.createdAt, lastSeen: l.lastSeen, current: l.id === login.id,
    }));
  }

  register(deviceId, login, name) {
    const known = this.devices.get(deviceId);
    if (known && known.userId !== login.userId) return false;
    this.devices.set(deviceId, known ?? { id: deviceId, userId: login.userId, name: name || 'PC ' + deviceId.slice(0, 6), registeredAt: Date.now() });
    return true;
  }

  // The user's devices; online(id) tells whether the PC's link is up.
  listDevices(login, online, trickle) {
    return [...this.devices.values()].filter((d) => d.userId === login.userId).map((d) => {
      const up = online(d.id);
      return { id: d.id, name: d.name, online: up, trickleICE: up && trickle, registeredAt: d.registeredAt };
    });
  }

  owns(login, deviceId) {
    const d = this.devices.get(deviceId);
    return !!d && d.userId === login.userId;
  }

  // Removing a device that is already gone succeeds: the PC retries until told so.
  remove(login, deviceId) {
    if (this.owns(login, deviceId)) this.devices.delete(deviceId);
    return true;
  }

  // Deletes the login's user after its deletion code; answers the revoked logins.
  deleteAccount(login, code, receipt) {
    if (typeof receipt !== 'string' || receipt.length < 32 || receipt.length > 128) throw new Refusal(400, TEXT.badReceipt);
    this.takeCode(login.email, 'delete', code);
    const revoked = [];
    for (const l of this.logins.values()) {
      if (l.userId === login.userId && !l.revoked) {
        l.revoked = true;
        revoked.push(l);
      }
    }
    for (const [id, d] of this.devices) if (d.userId === login.userId) this.devices.delete(id);
    for (const [id, p] of this.installations) if (p.userId === login.userId) this.installations.delete(id);
    this.users.delete(login.email);
    this.deletions.set(receipt, { status: 'deleted', at: Date.now() });
    return revoked;
  }

  deleteStatus(receipt) {
    if (typeof receipt !== 'string' || receipt.length < 32 || receipt.length > 128) throw new Refusal(400, TEXT.badReceipt);
    const d = this.deletions.get(receipt);
    return d ? { status: d.status, at: d.at } : { status: 'unknown' };
  }

  // The push operations; params.push holds the installation id and the rest.
  push(op, login, params) {
    const p = params && typeof params.push === 'object' && params.push ? params.push : {};
    const id = p.installation;
    if (typeof id !== 'string' || !id || id.length > 128) throw new Refusal(400, TEXT.badInstallation);
    const mine = this.installations.get(id);
    const subscribed = !!mine && mine.userId === login.userId;
    switch (op) {
      case 'pushInfo':
        return { publicKey: this.publicKey, subscribed };
      case 'pushSubscribe': {
        const s = p.subscription;
        let endpoint = null;
        try { endpoint = new URL(s.endpoint); } catch { endpoint = null; }
        if (!endpoint || endpoint.protocol !== 'https:' || !s.keys || typeof s.keys.p256dh !== 'string' || typeof s.keys.auth !== 'string') {
          throw new Refusal(400, TEXT.badSubscription);
        }
        this.installations.set(id, { installation: id, userId: login.userId, loginId: login.id, subscription: s, acks: [] });
        return true;
      }
      case 'pushUnsubscribe':
        if (subscribed) this.installations.delete(id);
        return true;
      case 'pushTest':
        if (!subscribed) throw new Refusal(404, TEXT.noSubscription);
        this.pushes.push({ installation: id, kind: 'test', id: 'test', at: Date.now() });
        return { sent: true };
      case 'pushAck':
        if (!subscribed) throw new Refusal(404, TEXT.noSubscription);
        if (typeof p.id !== 'string' || !p.id || p.id.length > 240) throw new Refusal(400, TEXT.badNotice);
        mine.acks.push(p.id);
        return true;
      case 'pushRotate':
        // A new application key: every browser subscribes again with it.
        this.publicKey = vapidKey();
        for (const [k, inst] of this.installations) if (inst.userId === login.userId) this.installations.delete(k);
        return { publicKey: this.publicKey };
      default:
        throw new Refusal(404, '未知操作');
    }
  }

  // Everything, for the test API (tokens included: tests sign in with them).
  describe() {
    return {
      users: [...this.users.values()],
      logins: [...this.logins.values()],
      devices: [...this.devices.values()],
      installations: [...this.installations.values()],
      pushes: this.pushes,
      deletions: Object.fromEntries(this.deletions),
    };
  }
}
