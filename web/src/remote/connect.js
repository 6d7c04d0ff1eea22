// Connecting to a device: ICE servers from the control service, then the
// trickle way (negotiate + candidate exchange) or the full way (one offer
// with all candidates), with one full-way retry after a trickle failure.
import { TEXT, TransportError } from './rules.js';

const GATHER_MS = 6000;
const OPEN_MS = 15000;
const DEADLINE_MS = 43000;
const TRICKLE_PHASE_MS = 10000;
const EXCHANGE_MS = 20000;
const MAX_CANDIDATES = 64;
const MAX_LINE = 2048;
const MAX_TOTAL = 65536;
const ICE_TIMINGS = ['verifyMs', 'setupMs', 'gatherMs', 'firstCandidateMs', 'firstRelayMs'];

function copyTimings(rec, t) {
  if (!t || typeof t !== 'object') return;
  for (const k of ICE_TIMINGS) if (Number.isSafeInteger(t[k]) && t[k] >= 0 && t[k] <= 60000) rec.host[k] = t[k];
}

// env: {RTCPeerConnection, request(op, params, transfer), clock, current()
// -> whether this job is still the live one}.
export async function connectDevice(env, id, trickle, signal) {
  const rec = { op: 'connect', host: {}, trickle, fallback: false };
  const started = env.clock.now();
  const check = () => {
    if (signal.aborted || !env.current()) throw new TransportError(TEXT.cancelled);
  };
  const ice = await env.request('ice', {}, { signal });
  check();
  const deadline = env.clock.now() + DEADLINE_MS;
  const servers = (ice && Array.isArray(ice.iceServers)) ? ice.iceServers : (Array.isArray(ice) ? ice : []);
  try {
    const link = await attempt(env, id, trickle, servers, deadline, signal, rec, check);
    rec.result = 'ok';
    rec.totalMs = env.clock.now() - started;
    return { ...link, record: rec };
  } catch (err) {
    const retry = trickle && !(err.status !== undefined && err.status !== 409 && err.status < 500) &&
      env.clock.now() < deadline && !signal.aborted && env.current();
    if (!retry) { rec.result = signal.aborted ? 'cancelled' : 'error'; err.record = rec; throw err; }
    rec.trickle = false;
    rec.fallback = true;
    rec.initialMs = env.clock.now() - started;
    try {
      const link = await attempt(env, id, false, servers, deadline, signal, rec, check);
      rec.result = 'ok';
      rec.totalMs = env.clock.now() - started;
      return { ...link, record: rec };
    } catch (err2) {
      rec.result = signal.aborted ? 'cancelled' : 'error';
      err2.record = rec;
      throw err2;
    }
  }
}

function timeout(env, ms, text) {
  let t;
  const p = new Promise((_, reject) => { t = env.clock.setTimeout(() => reject(new TransportError(text)), ms); });
  return { promise: p, cancel: () => env.clock.clearTimeout(t) };
}

async function attempt(env, id, trickle, iceServers, deadline, signal, rec, check) {
  const pc = new env.RTCPeerConnection({ iceServers });
  const dc = pc.createDataChannel('zarn.v1', { ordered: true });
  const phaseMs = Math.max(0, Math.min(deadline - env.clock.now(), trickle ? TRICKLE_PHASE_MS : Infinity));
  const phase = timeout(env, phaseMs, TEXT.phaseTimeout);
  const onAbort = () => { try { pc.close(); } catch { /* closed */ } };
  signal.addEventListener('abort', onAbort, { once: true });
  let exchange = null;
  try {
    const run = (async () => {
      const offer = await pc.createOffer();
      check();
      let negotiation = '';
      let answer;
      if (trickle) {
        exchange = new CandidateExchange(env, pc, id, signal, rec);
        await pc.setLocalDescription(offer);
        check();
        const r = await env.request('negotiate', { id, sdp: JSON.stringify(pc.localDescription || offer) }, { signal });
        check();
        if (!r || typeof r.id !== 'string' || r.id.length !== 32) throw new TransportError(TEXT.badNegotiation);
        negotiation = r.id;
        copyTimings(rec, r.timing);
        answer = r.sdp;
      } else {
        await pc.setLocalDescription(offer);
        check();
        await gathered(env, pc);
        check();
        const r = await env.request('connect', { id, sdp: JSON.stringify(pc.localDescription) }, { signal });
        check();
        copyTimings(rec, r && r.timing);
        answer = r && r.sdp;
      }
      await pc.setRemoteDescription(JSON.parse(answer));
      check();
      if (exchange) exchange.start(negotiation);
      await opened(env, dc);
      check();
    })();
    await Promise.race([run, phase.promise]);
    if (exchange) exchange.opened();
    return { pc, dc };
  } catch (err) {
    if (exchange) exchange.close(true);
    try { pc.close(); } catch { /* closed */ }
    throw err;
  } finally {
    phase.cancel();
    signal.removeEventListener('abort', onAbort);
  }
}

function gathered(env, pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') { resolve(); return; }
    const t = env.clock.setTimeout(resolve, GATHER_MS);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') { env.clock.clearTimeout(t); resolve(); }
    });
  });
}

function opened(env, dc) {
  return new Promise((resolve, reject) => {
    if (dc.readyState === 'open') { resolve(); return; }
    const t = env.clock.setTimeout(() => reject(new TransportError(TEXT.channelTimeout)), OPEN_MS);
    dc.addEventListener('open', () => { env.clock.clearTimeout(t); resolve(); });
    dc.addEventListener('error', () => { env.clock.clearTimeout(t); reject(new TransportError(TEXT.channelError)); });
    dc.addEventListener('close', () => { env.clock.clearTimeout(t); reject(new TransportError(TEXT.channelClosed)); });
  });
}

// Candidates both ways while negotiating; stays open after the channel
// opened so that late relay candidates still pass.
class CandidateExchange {
  constructor(env, pc, id, signal, rec) {
    this.env = env; this.pc = pc; this.id = id; this.signal = signal; this.rec = rec;
    this.local = []; this.seen = new Set(); this.localDone = false; this.total = 0;
    this.gatherAt = env.clock.now();
    this.remoteFrom = 0; this.remoteSeen = new Set(); this.remoteTotal = 0;
    this.pushed = 0; this.pushing = false; this.pushDone = false; this.pullDone = false;
    this.negotiation = ''; this.closed = false; this.isOpen = false; this.failed = null;
    this.timer = env.clock.setTimeout(() => this.close(false), EXCHANGE_MS);
    pc.addEventListener('icecandidate', (ev) => this.onLocal(ev.candidate));
  }

  onLocal(c) {
    if (this.closed) return;
    if (!c || !c.candidate) { this.localDone = true; this.push(); return; }
    const line = c.candidate;
    if (this.seen.has(line)) return;
    if (this.rec.firstCandidateMs === undefined) this.rec.firstCandidateMs = this.env.clock.now() - this.gatherAt;
    if (c.type === 'relay' && this.rec.firstRelayMs === undefined) this.rec.firstRelayMs = this.env.clock.now() - this.gatherAt;
    this.total += line.length;
    if (this.local.length >= MAX_CANDIDATES || line.length > MAX_LINE || this.total > MAX_TOTAL) {
      this.failed = new TransportError(TEXT.candidatesTooLarge);
      this.close(true);
      return;
    }
    this.seen.add(line);
    this.local.push(line);
    this.push();
  }

  start(negotiation) {
    this.negotiation = negotiation;
    this.push();
    this.pull();
  }

  async push() {
    if (!this.negotiation || this.pushing || this.pushDone || this.closed) return;
    if (this.pushed >= this.local.length && !this.localDone) return;
    this.pushing = true;
    try {
      const from = this.pushed;
      const candidates = this.local.slice(from);
      const done = this.localDone;
      await this.env.request('icePush', { id: this.id, negotiation: this.negotiation, from, candidates, done }, { signal: this.signal });
      this.pushed = from + candidates.length;
      if (done) this.pushDone = true;
    } catch { this.pushDone = true; } finally { this.pushing = false; }
    if (!this.pushDone) this.push();
    this.maybeEnd();
  }

  async pull() {
    while (!this.closed && !this.pullDone) {
      let r;
      try {
        r = await this.env.request('icePull', { id: this.id, negotiation: this.negotiation, from: this.remoteFrom }, { signal: this.signal });
      } catch { this.pullDone = true; break; }
      if (this.closed) return;
      if (!r || r.from !== this.remoteFrom || !Array.isArray(r.candidates) || this.remoteFrom + r.candidates.length > MAX_CANDIDATES) {
        this.failed = new TransportError(TEXT.candidateOrder);
        this.close(true);
        return;
      }
      copyTimings(this.rec, r.timing);
      for (const line of r.candidates) {
        if (typeof line !== 'string' || !line.startsWith('candidate:') || line.length > MAX_LINE ||
            this.remoteTotal + line.length > MAX_TOTAL) {
          this.failed = new TransportError(TEXT.candidateInvalid);
          this.close(true);
          return;
        }
        this.remoteFrom++;
        if (this.remoteSeen.has(line)) continue;
        this.remoteSeen.add(line);
        this.remoteTotal += line.length;
        try { await this.pc.addIceCandidate({ candidate: line, sdpMLineIndex: 0 }); } catch { /* a bad line is skipped */ }
      }
      if (r.done === true) {
        try { await this.pc.addIceCandidate(null); } catch { /* end marker optional */ }
        this.pullDone = true;
      }
    }
    this.maybeEnd();
  }

  opened() { this.isOpen = true; this.maybeEnd(); }

  maybeEnd() { if (this.isOpen && this.pushDone && this.pullDone) this.close(false); }

  close(aborted) {
    if (this.closed) return;
    this.closed = true;
    this.env.clock.clearTimeout(this.timer);
    if (!this.negotiation || !this.env.current()) return;
    const op = aborted ? 'iceAbort' : 'iceRelease';
    this.env.request(op, { id: this.id, negotiation: this.negotiation }, {}).catch(() => {});
  }
}
