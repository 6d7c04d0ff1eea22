// The refresh loop: when the page looks again at the list, the open thread,
// the desktop's settings and the account, and how a lost remote link is
// re-established.
//
// Exports:
//   createRefreshLoop({ clock, random, tick, state, link?, onError? })
//     clock: {now, setTimeout, clearTimeout}; random(): [0, 1);
//     state(): {parked, hidden, busy, remote, desktop, account, page, sharing, autoAccess,
//               thread (the open view or null), threads (listed rows), queued (the page holds
//               messages for the thread's own queue)};
//     tick(plan, count) -> Promise: carries out a plan of planTick;
//     link: {connected(): bool, check(): Promise<bool online>, connect(): Promise} (remote only);
//     onError(err): a sentence to show (err.cause holds the underlying error, if any).
//   returns { start(), stop(), restart(ms = SHOW_RESTART_MS), running (getter), attempts (getter) }
//   planTick(state, count) -> {reloadList?, readThread?, readSettings?, readProjects?, checkAccount?}
//   tickInterval(state) -> ms; backoffDelay(attempts, random) -> ms; isActive(thread) -> bool.
//   REFRESH_TEXT: { accountCheck, deviceOffline }.
import { hasQueue } from './reader.js';

export const REFRESH_TEXT = Object.freeze({
  accountCheck: '暂时无法核对账号与设备，请稍后重试',
  deviceOffline: '执行电脑离线，请稍后重试',
});

export const FIRST_TICK_MS = 2700;
export const ACTIVE_TICK_MS = 620;
export const IDLE_TICK_MS = 2300;
export const SHOW_RESTART_MS = 2300;
const BACKOFF_BASE_MS = 1000;
const BACKOFF_JITTER_MS = 300;
const BACKOFF_MAX_MS = 30000;

const ACTIVE = new Set(['running', 'approval', 'question']);

export function isActive(thread) {
  return !!thread && ACTIVE.has(thread.status);
}

export function tickInterval(s) {
  const t = s.thread;
  return isActive(t) && !hasQueue(t) && !s.queued ? ACTIVE_TICK_MS : IDLE_TICK_MS;
}

export function backoffDelay(attempts, random = Math.random) {
  const jitter = Math.floor(random() * (BACKOFF_JITTER_MS + 1));
  return Math.min(BACKOFF_MAX_MS, (BACKOFF_BASE_MS + jitter) * 2 ** Math.min(attempts, 5));
}

// count: the number of this tick among the ticks that ran, from 1.
export function planTick(s, count) {
  const active = isActive(s.thread);
  const plan = {};
  if (count % 5 === 0 || (!active && (s.threads || []).some(isActive))) plan.reloadList = true;
  else if (s.thread && (active || s.queued || hasQueue(s.thread))) plan.readThread = true;
  if (s.desktop) {
    if (s.page === 'settings' || s.page === 'devices' || s.sharing === 'waiting' ||
        (s.sharing === 'connected' && (!active || count % 4 === 0))) plan.readSettings = true;
    if (s.autoAccess && s.page === 'devices') plan.readProjects = true;
  }
  if (s.account && count % 10 === 0) plan.checkAccount = true;
  return plan;
}

function withCause(text, cause) {
  const e = new Error(text);
  if (cause !== undefined) e.cause = cause;
  return e;
}

export function createRefreshLoop({ clock, random = Math.random, tick, state, link = null, onError = () => {} }) {
  let timer;
  let running = false;
  let working = false;
  let count = 0;
  let attempts = 0;
  let retry; // the pending re-connect timer
  let connecting = false;

  const schedule = (ms) => { clock.clearTimeout(timer); timer = clock.setTimeout(fire, ms); };

  async function reconnect() {
    retry = undefined;
    if (!running || connecting) return;
    connecting = true;
    try {
      let online;
      try { online = await link.check(); } catch (e) { throw withCause(REFRESH_TEXT.accountCheck, e); }
      if (!online) throw withCause(REFRESH_TEXT.deviceOffline);
      await link.connect();
      attempts = 0;
    } catch (e) {
      attempts++;
      if (running) onError(e);
      if (running) retry = clock.setTimeout(reconnect, backoffDelay(attempts, random));
    } finally {
      connecting = false;
    }
  }

  // The link is needed before anything else is read; false while it is being re-established.
  function linked(s) {
    if (!s.remote || !link) return true;
    if (connecting) return false;
    if (link.connected()) {
      clock.clearTimeout(retry);
      retry = undefined;
      attempts = 0;
      return true;
    }
    if (retry === undefined) retry = clock.setTimeout(reconnect, backoffDelay(attempts, random));
    return false;
  }

  async function fire() {
    timer = undefined;
    if (!running) return;
    const s = state();
    if (!s.parked && !s.hidden && !s.busy && !working && linked(s)) {
      working = true;
      count++;
      try {
        await tick(planTick(s, count), count);
      } catch (e) {
        if (running) onError(e);
      } finally {
        working = false;
      }
    }
    if (running && timer === undefined) schedule(tickInterval(state()));
  }

  return {
    start() {
      if (running) return;
      running = true;
      schedule(FIRST_TICK_MS);
    },
    stop() {
      running = false;
      clock.clearTimeout(timer);
      clock.clearTimeout(retry);
      timer = undefined;
      retry = undefined;
    },
    restart(ms = SHOW_RESTART_MS) {
      running = true;
      schedule(ms);
    },
    get running() { return running; },
    get attempts() { return attempts; },
  };
}
