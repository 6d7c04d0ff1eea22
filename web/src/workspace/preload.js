// Preview preloading: after the list changes, a remote page reads small
// previews of the threads the user is most likely to open next, within a
// byte budget per minute.
//
// Exports:
//   createPreloader({ call, clock, state, pinned?, onPreview? })
//     call(op, params, transfer) -> Promise: the device operation;
//     clock: {now, setTimeout, clearTimeout};
//     state(): {remote, page, hidden, online, saveData, composing (the composer holds text or
//               files), threads (listed rows {id, cwd, status, updatedAt, archived, projectId}),
//               openThreadId, projectIdOf?(cwd)};
//     pinned(row) -> bool; onPreview(row, view): a preview was read.
//   returns {
//     listChanged(): preload 850 ms from now (a later change moves the moment);
//     get(row) -> the cached preview of that row, or undefined;
//     current(row) -> bool: the cached preview matches the row's status and update time;
//     drop(): forget every preview and drop reads under way; stop();
//   }
//   pickPreloads(rows, { openThreadId, pinned, current }) -> rows to read, best first.
//   PRELOAD_DELAY_MS, PRELOAD_MAX, PRELOAD_SCAN, PREVIEW_CHARGE, PREVIEW_BUDGET, PREVIEW_WINDOW_MS.

export const PRELOAD_DELAY_MS = 850;
export const PRELOAD_MAX = 3;
export const PRELOAD_SCAN = 50;
export const PREVIEW_CHARGE = 24576;
export const PREVIEW_BUDGET = 256 * 1024;
export const PREVIEW_WINDOW_MS = 60000;

const WAITING = new Set(['approval', 'question']);
const keyOf = (row) => JSON.stringify([row.cwd || '', row.id || '']);

export function pickPreloads(rows, { openThreadId = '', pinned = () => false, current = () => false } = {}) {
  const scored = [];
  (rows || []).slice(0, PRELOAD_SCAN).forEach((row, i) => {
    if (!row || row.archived === true || row.id === openThreadId || current(row)) return;
    const weight = (WAITING.has(row.status) ? 2 : 0) + (pinned(row) ? 1 : 0);
    scored.push({ row, weight, i });
  });
  scored.sort((a, b) => b.weight - a.weight || a.i - b.i);
  return scored.slice(0, PRELOAD_MAX).map((s) => s.row);
}

export function createPreloader({ call, clock, state, pinned = () => false, onPreview = () => {} }) {
  const cache = new Map(); // key -> {view, status, updatedAt}
  let timer;
  let gen = 0;
  let windowStart = null;
  let used = 0;
  let busy = false;
  let again = false;

  const current = (row) => {
    const c = cache.get(keyOf(row));
    return !!c && c.status === row.status && c.updatedAt === row.updatedAt;
  };

  const allowed = (s) => s.remote === true && s.page === 'chats' && !s.hidden && s.online !== false &&
    !s.saveData && !s.composing;

  // The fixed window starts with the first charge after the last one lapsed.
  function charge() {
    const now = clock.now();
    if (windowStart === null || now - windowStart >= PREVIEW_WINDOW_MS) {
      windowStart = now;
      used = 0;
    }
    if (used + PREVIEW_CHARGE > PREVIEW_BUDGET) return false;
    used += PREVIEW_CHARGE;
    return true;
  }

  async function run() {
    timer = undefined;
    if (busy) { again = true; return; }
    busy = true;
    try {
      await pass();
    } finally {
      busy = false;
    }
    if (again) { again = false; run(); }
  }

  async function pass() {
    const g = gen;
    let s = state();
    if (!allowed(s)) return;
    const picks = pickPreloads(s.threads, { openThreadId: s.openThreadId, pinned, current });
    for (const row of picks) {
      s = state();
      if (g !== gen || !allowed(s) || !charge()) return;
      const projectId = row.projectId || (typeof s.projectIdOf === 'function' ? s.projectIdOf(row.cwd) : '');
      const params = { cwd: row.cwd, threadId: row.id, viewVersion: 2, syncVersion: 1, preview: true, small: true };
      if (projectId) params.projectId = projectId;
      let view;
      try {
        view = await call('thread', params, { lowPriority: true });
      } catch {
        continue; // a preview is only a head start: the open read reports its own failures
      }
      if (g !== gen) return;
      cache.set(keyOf(row), { view, status: row.status, updatedAt: row.updatedAt });
      onPreview(row, view);
    }
  }

  return {
    listChanged() {
      clock.clearTimeout(timer);
      timer = clock.setTimeout(run, PRELOAD_DELAY_MS);
    },
    get(row) { const c = cache.get(keyOf(row)); return c ? c.view : undefined; },
    current,
    drop() { gen++; again = false; cache.clear(); },
    stop() { gen++; again = false; clock.clearTimeout(timer); timer = undefined; },
  };
}
