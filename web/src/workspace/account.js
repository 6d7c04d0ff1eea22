// Sign-in to the control service, the account check, the device list and
// the choice of the target PC.
//
// Exports:
//   ACCOUNT_TEXT
//   createAccount({store, calls, local, sealed, gens, remote, desktop,
//                  reload, reloadSettings, clearTarget}) -> {
//     restore(), requestCode(server, email), login(code), signOut(),
//     signOutHere(text), check(), chooseTarget(id), checkLink(), connectTarget(), syncHost()
//   }
//   reload(): the thread list's full reload; reloadSettings(): the desktop's
//   "settings"; clearTarget(): empties what the page shows of a target.
//   Every method throws the ready sentence; a stale result throws isStale().
import { CallError, TEXT as CALL_TEXT, staleError } from './calls.js';
import { accountKey } from './storage.js';
import { SEALED_TEXT } from './sealed.js';
import { messageOf } from './failures.js';

export const ACCOUNT_TEXT = Object.freeze({
  identityChanged: '登录身份已变更，请重新登录',
  deviceRevoked: '设备登记已撤销',
  deviceOffline: '执行电脑离线，请稍后重试',
  needEmail: '请输入登录邮箱',
  needCode: '请输入验证码',
  signOutConfirm: '退出将清除这台设备上的未发远程草稿、手动队列和待发附件。本机草稿不受影响。确认退出？',
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v.trim() : '');
const sameEmail = (a, b) => a.toLowerCase() === b.toLowerCase();

export function createAccount({ store, calls, local, sealed, gens, remote, desktop, reload, reloadSettings, clearTarget }) {
  const synced = new Set();

  function emptyTarget() { return desktop ? 'local' : ''; }

  async function disconnect() {
    try { await calls.controlCall('disconnect', {}); } catch { /* nothing to close */ }
  }

  // The sealed stores follow the account the control service names.
  async function bindSealed(me) {
    const account = store.account.value;
    if (!sealed || !account) return;
    const userId = text(me && (me.id || me.userId));
    const login = text(me && (me.login || me.loginId)) || account.email;
    try { await sealed.bind({ server: account.server, userId, login }); } catch { /* drafts are then not kept */ }
  }

  async function restore() {
    let auth = null;
    try { auth = remote ? await remote.load() : null; } catch { auth = null; }
    if (auth && text(auth.email)) {
      store.account.value = { server: auth.server, email: auth.email };
    }
    const server = local.get(local.keys.server, '');
    store.signIn.value = { step: 'email', server: typeof server === 'string' ? server : '', email: '', sending: false };
    return store.account.value;
  }

  async function requestCode(server, email) {
    const s = text(server);
    const e = text(email);
    if (!e) throw new CallError(ACCOUNT_TEXT.needEmail);
    store.signIn.value = { ...store.signIn.value, server: s, email: e, sending: true };
    try {
      await calls.controlCall('requestCode', s ? { server: s, email: e } : { email: e });
    } finally {
      store.signIn.value = { ...store.signIn.value, sending: false };
    }
    if (s) local.set(local.keys.server, s);
    store.signIn.value = { step: 'code', server: s, email: e, sending: false };
  }

  async function login(code) {
    const c = text(code);
    if (!c) throw new CallError(ACCOUNT_TEXT.needCode);
    const { server, email } = store.signIn.value;
    const params = server ? { server, email, code: c } : { email, code: c };
    store.signIn.value = { ...store.signIn.value, sending: true };
    let reply;
    try {
      reply = await calls.controlCall('login', params);
    } finally {
      store.signIn.value = { ...store.signIn.value, sending: false };
    }
    gens.bump('account');
    store.account.value = { server: reply.server, email: reply.email };
    local.set(local.keys.server, reply.server);
    store.signIn.value = { step: 'email', server: reply.server, email: '', sending: false };
    return store.account.value;
  }

  // Forgets the account on this page; text is shown when given.
  async function signOutHere(reason = '') {
    gens.bump('account');
    const wasRemote = store.target.value && store.target.value !== 'local';
    const server = store.account.value ? store.account.value.server : store.signIn.value.server;
    store.account.value = null;
    store.devices.value = [];
    store.summary.value = null;
    store.signIn.value = { step: 'email', server: server || '', email: '', sending: false };
    // What was held for a remote PC goes with the login.
    store.queue.value = [];
    store.files.value = [];
    if (wasRemote) {
      store.draft.value = '';
      await disconnect();
      store.target.value = emptyTarget();
      clearTarget();
    }
    if (reason) store.error.value = reason;
    if (sealed) {
      try { await sealed.clear(); } catch { store.error.value = SEALED_TEXT.clearFailed; }
    }
  }

  async function signOut() {
    const settings = store.settings.value;
    let failure = '';
    if (desktop && isObject(settings) && settings.enabled === true) {
      try { await calls.desktopCall('hostStop', {}); } catch (e) { failure = messageOf(e); }
    }
    if (store.target.value !== emptyTarget()) {
      gens.bump('target');
      store.target.value = emptyTarget();
      clearTarget();
    }
    try { await calls.controlCall('logout', {}); } catch { /* the transport forgets the login either way */ }
    await signOutHere(failure);
    if (desktop) await reload().catch(() => {});
  }

  async function dropTarget(id, reason) {
    await disconnect();
    gens.bump('target');
    store.target.value = emptyTarget();
    clearTarget();
    // Unverified mutations of a PC that is gone can no longer be checked.
    store.pending.value = store.pending.value.filter((r) => !r || r.target !== id);
    const key = local.keys.pending(accountKey(store.account.value));
    const kept = local.get(key, []);
    if (Array.isArray(kept)) local.set(key, kept.filter((r) => !r || r.target !== id));
    store.error.value = reason;
    if (desktop) await reload().catch(() => {});
  }

  async function check() {
    const account = store.account.value;
    if (!account) return false;
    const current = gens.guard('account');
    let devices;
    let me;
    try {
      [devices, me] = await Promise.all([calls.controlCall('devices', {}), calls.controlCall('me', {})]);
    } catch (e) {
      if (!current()) throw staleError();
      throw e;
    }
    if (!current()) throw staleError();
    const email = text(isObject(me) ? me.email : '');
    if (email && !sameEmail(email, account.email)) {
      try { await calls.controlCall('logout', {}); } catch { /* forgotten either way */ }
      await signOutHere(ACCOUNT_TEXT.identityChanged);
      return false;
    }
    const rows = Array.isArray(devices) ? devices.filter((d) => isObject(d) && text(d.id)) : [];
    store.devices.value = rows;
    await bindSealed(me);
    const target = store.target.value;
    if (target && target !== 'local' && !rows.some((d) => d.id === target)) {
      await dropTarget(target, ACCOUNT_TEXT.deviceRevoked);
      return false;
    }
    return true;
  }

  async function connect(id) {
    const current = gens.guard('target');
    await calls.controlCall('connect', { id });
    if (!current() || store.target.value !== id) throw staleError();
  }

  async function chooseTarget(id) {
    const want = text(id);
    const was = store.target.value;
    if (want === 'local') {
      if (!desktop) throw new CallError(CALL_TEXT.notDesktop);
    } else {
      const device = store.devices.value.find((d) => d.id === want);
      if (!want || !device) throw new CallError(ACCOUNT_TEXT.deviceRevoked);
      if (device.online === false) throw new CallError(ACCOUNT_TEXT.deviceOffline);
    }
    if (want === was && (want === 'local' || (remote && remote.connected === want))) return reload();
    gens.bump('target');
    store.target.value = want;
    clearTarget();
    if (was && was !== 'local') await disconnect();
    if (want !== 'local') {
      store.loading.value = true;
      try { await connect(want); } finally { if (store.target.value === want) store.loading.value = false; }
    }
    return reload();
  }

  // The refresh loop's road back to a remote target whose link was lost:
  // the account is checked first, then whether the PC is online.
  async function checkLink() {
    const target = store.target.value;
    if (!target || target === 'local') return true;
    if (!(await check()) || store.target.value !== target) return false;
    const device = store.devices.value.find((d) => d.id === target);
    return !!device && device.online !== false;
  }

  async function connectTarget() {
    const target = store.target.value;
    if (target && target !== 'local') await connect(target);
  }

  // Hands this account to the desktop's background once, when the PC's
  // remote access is set up and not revoked.
  async function syncHost() {
    const account = store.account.value;
    const settings = store.settings.value;
    if (!desktop || !account || !isObject(settings)) return false;
    if (typeof settings.autoAccess !== 'boolean' || settings.accessRevoked === true) return false;
    const key = accountKey(account);
    if (synced.has(key)) return false;
    let auth = null;
    try { auth = remote ? await remote.load() : null; } catch { auth = null; }
    const token = auth && sameEmail(text(auth.email), account.email) ? text(auth.token) : '';
    if (!token) return false;
    synced.add(key);
    const current = gens.guard('account');
    const reply = await calls.desktopCall('syncHost', { server: account.server, email: account.email, token });
    if (!current()) throw staleError();
    if (isObject(reply)) store.settings.value = reply;
    if (isObject(reply) && reply.autoAccess === true) {
      try {
        await calls.desktopCall('threads', { providerId: 'codex', archived: false, limit: 2000 });
      } catch { /* a warm-up only */ }
      await reloadSettings();
      await reload();
    }
    return true;
  }

  return { restore, requestCode, login, signOut, signOutHere, check, chooseTarget, checkLink, connectTarget, syncHost };
}
