// The transport's one call entry with its three roads; built from an
// environment so that tests give it fakes.
import { TEXT, TransportError } from './rules.js';
import { Channel } from './channel.js';
import { Control } from './control.js';
import { connectDevice } from './connect.js';
import { Quality } from './quality.js';

const CONTROL_OPS = new Set(['pushInfo', 'pushSubscribe', 'pushUnsubscribe', 'pushTest', 'pushAck', 'pushRotate',
  'requestCode', 'overview', 'me', 'logins', 'revoke', 'remove', 'deleteStatus', 'devices', 'login', 'delete',
  'logout', 'ice', 'negotiate', 'icePush', 'icePull', 'iceAbort', 'iceRelease']);
const INTERRUPT_MS = 8000;

// env: {fetch, storage, origin, kind, vault, RTCPeerConnection, clock,
// random, dispatch(name, detail), hidden(), connection(), speech()}.
export function createTransport(env) {
  const clock = env.clock;
  const control = new Control({ ...env, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  const quality = new Quality(clock.now);
  const state = {
    pc: null, dc: null, channel: null, active: '', generation: 0, job: null,
    capable: { identity: -1, ids: new Set() }, devicesCall: 0, interruptTimer: null,
  };

  control.onForget = () => { state.capable = { identity: -1, ids: new Set() }; };
  control.onRevoked = () => { disconnect(); env.dispatch('zarn-revoked'); };

  function disconnect(reason = TEXT.closed, unexpected = false) {
    state.generation++;
    if (state.job) { state.job.abort.abort(); state.job = null; }
    if (state.interruptTimer) { clock.clearTimeout(state.interruptTimer); state.interruptTimer = null; }
    const had = !!state.channel;
    if (state.channel) state.channel.close(reason);
    if (state.pc) { try { state.pc.close(); } catch { /* closed */ } }
    state.pc = null; state.dc = null; state.channel = null; state.active = '';
    quality.reset();
    if (had && unexpected) {
      env.dispatch('zarn-transport-state', 'closed');
      if (env.speech && env.speech()) env.dispatch('zarn-voice-disconnected');
    }
  }

  function adopt(pc, dc, id) {
    const generation = state.generation;
    const live = () => state.generation === generation && state.pc === pc;
    const channel = new Channel(dc, {
      clock, random: env.random,
      onEnd: (reason) => { if (live()) disconnect(reason, true); },
      onSample: (s) => { if (s) quality.sample(s); else quality.reset(); quality.stats(pc); },
    });
    state.pc = pc; state.dc = dc; state.channel = channel; state.active = id;
    const ended = () => { if (live()) disconnect(TEXT.closed, true); };
    dc.addEventListener('close', ended);
    pc.addEventListener('connectionstatechange', () => {
      if (!live()) return;
      const s = pc.connectionState;
      if (s === 'closed' || s === 'failed') { ended(); return; }
      if (s === 'disconnected' && !channel.interrupted) {
        quality.reset();
        state.interruptTimer = clock.setTimeout(() => { if (live()) disconnect(TEXT.closed, true); }, INTERRUPT_MS);
        channel.interrupt();
        env.dispatch('zarn-transport-state', 'interrupted');
      } else if (s === 'connected' && channel.interrupted) {
        clock.clearTimeout(state.interruptTimer);
        state.interruptTimer = null;
        channel.resume();
        env.dispatch('zarn-transport-state', 'connected');
      }
    });
  }

  async function connect(params) {
    const id = params && typeof params.id === 'string' ? params.id : '';
    if (!id) throw new TransportError(TEXT.noDevice);
    if (typeof env.RTCPeerConnection !== 'function') throw new TransportError(TEXT.noWebRTC);
    const identity = control.identity;
    if (state.job && state.job.id === id && state.job.identity === identity) return state.job.task;
    if (state.channel && state.active === id && state.dc.readyState === 'open') {
      if (state.channel.interrupted) throw new TransportError(TEXT.waitRecovery);
      return { id, online: true };
    }
    disconnect();
    const abort = new AbortController();
    const generation = state.generation;
    const current = () => state.generation === generation && control.identity === identity && !abort.signal.aborted;
    const trickle = state.capable.identity === identity && state.capable.ids.has(id) &&
      typeof env.RTCPeerConnection.prototype.addIceCandidate === 'function';
    const job = { id, identity, generation, abort };
    job.task = (async () => {
      try {
        const link = await connectDevice({ RTCPeerConnection: env.RTCPeerConnection, request: control.request.bind(control), clock, current },
          id, trickle, abort.signal);
        if (!current()) { try { link.pc.close(); } catch { /* closed */ } throw new TransportError(TEXT.cancelled); }
        adopt(link.pc, link.dc, id);
        state.lastConnect = link.record;
        return { id, online: true };
      } catch (err) {
        if (state.job === job) { state.job = null; disconnect(); }
        throw err;
      } finally {
        if (state.job === job) state.job = null;
      }
    })();
    state.job = job;
    return job.task;
  }

  async function controlCall(op, params, transfer) {
    const identity = control.identity;
    if (op === 'devices') {
      const n = ++state.devicesCall;
      const rows = await control.request(op, params, transfer);
      if (n === state.devicesCall && control.identity === identity && Array.isArray(rows)) {
        state.capable = { identity, ids: new Set(rows.filter((r) => r && r.online === true && r.trickleICE === true).map((r) => r.id)) };
      }
      return rows;
    }
    if (op === 'login') {
      const p = params || {};
      const data = await control.request(op, p, transfer);
      disconnect();
      const server = p.server ? new URL(p.server).origin : env.origin;
      await control.remember(server, data.email, data.token);
      return { email: data.email, server };
    }
    if (op === 'delete') {
      await control.request(op, params, transfer);
      if (control.identity === identity) { disconnect(); await control.forget(); }
      return true;
    }
    if (op === 'logout') {
      disconnect();
      try { return await control.request(op, params, transfer); } finally {
        if (control.identity === identity) await control.forget();
      }
    }
    return control.request(op, params, transfer);
  }

  async function call(op, params = {}, transfer = {}) {
    if (op === 'connect') return connect(params);
    if (op === 'disconnect') { disconnect(); return true; }
    if (CONTROL_OPS.has(op)) return controlCall(op, params, transfer);
    if (!state.channel) throw new TransportError(TEXT.notConnected);
    return state.channel.call(op, params, transfer);
  }

  function linkView() {
    const ch = state.channel;
    return {
      active: !!state.active, interrupted: !!(ch && ch.interrupted), open: !!(state.dc && state.dc.readyState === 'open'),
      buffered: state.dc ? state.dc.bufferedAmount : 0, large: !!(ch && ch.busy()),
    };
  }

  const api = {
    call,
    auth: () => (control.auth ? { ...control.auth } : null),
    load: () => control.load(),
    start: () => control.start(),
    get connected() { return state.channel && !state.channel.interrupted ? state.active : ''; },
    get interrupted() { return !!(state.channel && state.channel.interrupted); },
    get smallView() { return quality.smallView(linkView(), { hidden: env.hidden(), connection: env.connection() }); },
    get canPrefetch() {
      const v = linkView();
      return !this.smallView && !(state.channel && state.channel.inflight.size) && v.buffered === 0;
    },
    get metrics() { return state.channel ? state.channel.metrics.map((m) => ({ ...m, host: { ...m.host } })) : []; },
    disconnect,
    resetQuality: () => quality.reset(),
    canCancelForTesting: () => !!(state.channel && state.channel.canCancel),
    stateForTesting: state,
  };
  return api;
}
