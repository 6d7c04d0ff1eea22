// Reading the open thread: the request, the sync frame, the controls and
// queue checks, the retry of a dropped remote read, progress, and the next
// read a finished one schedules itself.
//
// Exports:
//   createThreadReader({ call, clock, desktop, status, smallView, isNetworkError?, readItem? })
//     call(op, params, transfer) -> Promise: the device operation (adds providerId, routes);
//     clock: {now, setTimeout, clearTimeout};
//     desktop: bool, or a function answering it at each read: the target is
//       this PC through the desktop binding;
//     status(): the target's last "status" reply (threadViewV2, inlineChecks) or null;
//     smallView(): the transport's small-view advice (ignored on the desktop).
//   returns {
//     read(scope, { onProgress?, signal?, onPartial? }) -> Promise<view>
//       scope: {cwd, threadId, archived, projectId?, status?} (status: the listed status);
//       onProgress({bytes, slow}) while the read runs, onProgress(null) when it ends;
//       onPartial(view): the first frame while its checks are still open (controls
//       and writing held back), before they are read; follow() shows it as a view;
//       throws Error with a ready sentence; err.view holds the view when only the
//       queue or attachment check is still open.
//     follow(scope, { onView(view), onError(err), onProgress? }): reads now and again
//       whenever nextDelay says so, until unfollow() or follow() of another scope;
//     unfollow(); refresh() -> Promise (re-reads the followed thread unless a read runs);
//     busy (getter): a read of the followed thread is under way;
//     cached(scope) -> last applied frame or undefined; drop(scope?): forget one or all.
//   }
//   nextDelay(view) -> ms | null: when a finished read asks for the next one.
//   hasQueue(view) -> bool: an external queue, queued items or an estimated state.
//   READ_TEXT: { mismatch, incomplete, stillPending }.
//   RETRY_WINDOW_MS, SLOW_MS, QUEUED_NEXT_MS, RUNNING_NEXT_MS.
import { applyFrame } from './sync.js';
import { readItem } from './items.js';
import { TEXT as TRANSPORT } from '../remote/rules.js';

export const READ_TEXT = Object.freeze({
  mismatch: '会话更新与当前记录不符，请刷新后重试',
  incomplete: '会话操作状态不完整',
  stillPending: '仍需核对队列或附件，请刷新后重试',
});

export const RETRY_WINDOW_MS = 2000;
export const SLOW_MS = 8000;
export const QUEUED_NEXT_MS = 2100;
export const RUNNING_NEXT_MS = 275;

const CONTROL_MEMBERS = ['pending', 'canRespond', 'canWrite', 'canSteer', 'nativeQueueItems', 'externalQueue',
  'nativeQueuedCount', 'attachments'];

const NETWORK = new Set([TRANSPORT.notConnected, TRANSPORT.interrupted, TRANSPORT.closed, TRANSPORT.channelClosed,
  TRANSPORT.readTimeout]);

const defaultNetworkError = (e) => !!e && NETWORK.has(e.message);

// Work waits for the thread's own queue or for Codex to finish a turn elsewhere.
export function hasQueue(view) {
  if (!view) return false;
  return view.externalQueue === true || view.estimated === true ||
    (Number.isFinite(view.nativeQueuedCount) && view.nativeQueuedCount > 0) ||
    (Array.isArray(view.nativeQueueItems) && view.nativeQueueItems.length > 0);
}

export function nextDelay(view) {
  if (!view) return null;
  if (hasQueue(view)) return QUEUED_NEXT_MS;
  if (view.syncMode !== undefined && view.status === 'running') return RUNNING_NEXT_MS;
  return null;
}

const scopeKey = (s) => JSON.stringify([s.cwd || '', s.threadId || '', s.archived === true, s.projectId || '']);

function mergeControls(view, controls) {
  const out = { ...view };
  for (const m of CONTROL_MEMBERS) {
    if (m in controls) out[m] = controls[m];
    else delete out[m];
  }
  delete out.controlsPending;
  delete out.controlsToken;
  return out;
}

// What the page may offer while a check is still open.
function gated(view) {
  if (view.viewVersion !== 2) return view;
  const out = { ...view };
  out.canWrite = view.canWrite === true && view.queuePending !== true && view.controlsPending !== true;
  out.canRespond = view.canRespond === true && view.controlsPending !== true;
  return out;
}

export function createThreadReader({ call, clock, desktop = false, status = () => null, smallView = () => true,
  isNetworkError = defaultNetworkError, readItem: itemReader = readItem }) {
  // The target can be chosen after the reader is made.
  const onDesktop = typeof desktop === 'function' ? desktop : () => desktop;
  const cache = new Map();
  let epoch = 0; // raised by drop(): frames of reads begun before are not kept
  let followed = null; // {scope, handlers, gen, timer, abort}
  let gen = 0;
  let running = null;

  function paramsFor(scope, prev, { enrich = false, full = false } = {}) {
    const st = status() || {};
    const desktop = onDesktop();
    const p = { cwd: scope.cwd, threadId: scope.threadId, archived: scope.archived === true, syncVersion: 1 };
    if (desktop || st.threadViewV2 === true) {
      p.viewVersion = 2;
      p.small = desktop ? false : smallView() === true;
      if (scope.projectId) p.projectId = scope.projectId;
      if (prev || enrich) p.enrich = true;
      if (!desktop && !prev && !full && !p.archived && scope.status === 'idle' && st.inlineChecks === true) {
        p.inlineChecks = true;
      }
    }
    if (prev && !full && prev.syncMode !== undefined && typeof prev.streamId === 'string') {
      p.streamId = prev.streamId;
      p.afterSeq = prev.eventSeq;
    }
    return p;
  }

  // One "thread" call, retried once when a remote link dropped it early.
  async function callThread(params, progress, signal) {
    const started = clock.now();
    const transfer = { onProgress: progress.bytes };
    if (signal) transfer.readSignal = signal;
    try {
      return await call('thread', params, transfer);
    } catch (e) {
      if (onDesktop() || !isNetworkError(e) || clock.now() - started > RETRY_WINDOW_MS) throw e;
      if (signal && signal.aborted) throw e;
      return call('thread', params, transfer);
    }
  }

  // A frame applied to the cached one; a frame that does not fit is read again in full.
  async function fetchApplied(scope, opts, progress, signal) {
    const key = scopeKey(scope);
    const began = epoch;
    const prev = cache.get(key);
    const asked = paramsFor(scope, prev, opts);
    let r = applyFrame(prev, await callThread(asked, progress, signal), asked);
    if (!r.ok && !r.error) {
      cache.delete(key);
      const again = paramsFor(scope, null, { enrich: opts.enrich || !!prev, full: true });
      r = applyFrame(null, await callThread(again, progress, signal), again);
      if (!r.ok && !r.error) throw new Error(READ_TEXT.mismatch);
    }
    if (r.error) {
      cache.delete(key);
      throw new Error(r.error);
    }
    if (began === epoch) cache.set(key, r.view);
    return r.view;
  }

  function progressOf(onProgress) {
    let bytes = 0;
    let slow = false;
    const report = () => { if (onProgress) onProgress({ bytes, slow }); };
    const timer = clock.setTimeout(() => { slow = true; report(); }, SLOW_MS);
    return {
      bytes: (n) => { if (Number.isFinite(n)) { bytes = n; report(); } },
      end: () => { clock.clearTimeout(timer); if (onProgress) onProgress(null); },
    };
  }

  async function read(scope, { onProgress, signal, onPartial } = {}) {
    const progress = progressOf(onProgress);
    try {
      let view = await fetchApplied(scope, {}, progress, signal);
      // The page is shown at once, its controls held back until checked.
      const checking = (v) => v.viewVersion === 2 &&
        (v.controlsPending === true || v.queuePending === true || v.attachmentsPending === true);
      if (onPartial && checking(view)) onPartial(gated(view));
      let enriched = false;
      for (;;) {
        if (view.viewVersion === 2 && view.controlsPending === true) {
          if (typeof view.controlsToken !== 'string' || view.controlsToken === '') throw new Error(READ_TEXT.incomplete);
          const controls = await itemReader({
            call,
            params: { cwd: scope.cwd, projectId: scope.projectId, threadId: scope.threadId, archived: scope.archived === true },
            token: view.controlsToken,
            transfer: signal ? { readSignal: signal } : {},
          });
          view = mergeControls(view, controls);
        }
        if (view.viewVersion === 2 && (view.queuePending === true || view.attachmentsPending === true)) {
          if (enriched) {
            const e = new Error(READ_TEXT.stillPending);
            e.view = gated(view);
            throw e;
          }
          enriched = true;
          view = await fetchApplied(scope, { enrich: true }, progress, signal);
          continue;
        }
        return gated(view);
      }
    } finally {
      progress.end();
    }
  }

  function clearFollow() {
    if (!followed) return;
    clock.clearTimeout(followed.timer);
    if (followed.abort) followed.abort.abort();
    followed = null;
  }

  async function runFollowed() {
    const f = followed;
    if (!f || running) return running;
    clock.clearTimeout(f.timer);
    f.timer = undefined;
    f.abort = typeof AbortController === 'function' ? new AbortController() : null;
    const job = (async () => {
      let view;
      try {
        view = await read(f.scope, {
          onProgress: f.handlers.onProgress,
          signal: f.abort && f.abort.signal,
          onPartial: (v) => { if (f.gen === gen && followed === f && f.handlers.onView) f.handlers.onView(v); },
        });
      } catch (e) {
        if (f.gen === gen && f.handlers.onError) f.handlers.onError(e);
        return;
      }
      if (f.gen !== gen) return;
      if (f.handlers.onView) f.handlers.onView(view);
      const delay = nextDelay(view);
      if (delay !== null && followed === f) f.timer = clock.setTimeout(() => { runFollowed(); }, delay);
    })();
    running = job;
    try { await job; } finally { if (running === job) running = null; }
    return undefined;
  }

  return {
    read,
    follow(scope, handlers = {}) {
      clearFollow();
      gen++;
      running = null;
      followed = { scope, handlers, gen, timer: undefined, abort: null };
      return runFollowed();
    },
    unfollow() { clearFollow(); gen++; running = null; },
    refresh() { return runFollowed(); },
    get busy() { return running !== null; },
    cached(scope) { return cache.get(scopeKey(scope)); },
    drop(scope) {
      if (scope) { cache.delete(scopeKey(scope)); return; }
      epoch++;
      cache.clear();
    },
  };
}
