// The thread list's full reload: the target's status and projects, then
// its threads and notices (project by project where the target offers the
// batched directory), with the models and the voice state beside them.
//
// Exports:
//   clockOffset(serverTime, now) -> ms to add to the local clock for the target's
//   createList({store, calls, clock, gens, onViewsDropped}) -> {reload(), reset()}
//     reload() resolves true once the list is in the store; it throws the
//     failure (a stale one when the target changed meanwhile). A thrown error
//     may carry `cwd`: the project a lost grant names.
//     onViewsDropped() runs when a remote target's instance or grants changed.
import { isStale, staleError } from './calls.js';
import { failureKind, legacyOf, messageOf, LEGACY_NOTICE } from './failures.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const listOf = (v, member) => (Array.isArray(v) ? v : isObject(v) && Array.isArray(v[member]) ? v[member] : []);
const text = (v) => (typeof v === 'string' ? v : '');

export function clockOffset(serverTime, now) {
  return Number.isSafeInteger(serverTime) && serverTime > 0 ? serverTime - now : 0;
}

// The batched read needs distinct ids of shared projects to name them by.
function batchable(status, projects) {
  if (!status || status.directoryBatch !== true || projects.length < 2) return false;
  if (!projects.every((p) => isObject(p) && p.shared === true && text(p.projectId))) return false;
  return new Set(projects.map((p) => p.projectId)).size === projects.length;
}

// Rows grouped in the order of the projects they belong to.
function byProject(rows, projects) {
  const order = new Map(projects.map((p, i) => [p.cwd, i]));
  return rows
    .map((r, i) => [order.has(r.cwd) ? order.get(r.cwd) : projects.length, i, r])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1])
    .map((x) => x[2]);
}

export function createList({ store, calls, clock, gens, onViewsDropped = () => {} }) {
  let seen = null;
  const call = calls.deviceCall;
  const rethrowStale = (e) => { if (isStale(e)) throw e; };

  function extras() {
    return Promise.all([
      call('models', {}).then((m) => listOf(m, 'models'), (e) => { rethrowStale(e); return null; }),
      call('voiceStatus', {}).then((v) => (isObject(v) ? v : null), (e) => { rethrowStale(e); return null; }),
    ]);
  }

  // A remote target that restarted its engine or changed this device's
  // grants may no longer serve what the page cached from it.
  function checkIdentity(target, status) {
    if (typeof status.instanceId !== 'string') return;
    const now = { target, instanceId: status.instanceId, grantVersion: text(status.grantVersion) };
    if (seen && seen.target === target && (seen.instanceId !== now.instanceId || seen.grantVersion !== now.grantVersion)) {
      onViewsDropped();
    }
    seen = now;
  }

  async function batch(projects, archived, limit) {
    const held = projects.find((p) => p.cwd === store.cwd.value) || projects[0];
    const others = projects.filter((p) => p !== held).map((p) => p.projectId);
    const failed = [];
    const own = call('threads', { cwd: held.cwd, projectId: held.projectId, archived, limit }).then(
      (r) => listOf(r, 'threads'),
      (e) => {
        rethrowStale(e);
        if (failureKind(e) !== 'retry') { e.cwd = held.cwd; throw e; }
        failed.push(held.projectId);
        return [];
      });
    const rest = call('threads', { excludeProjectId: held.projectId, archived, limit }).then(
      (r) => {
        const ids = new Set(listOf(r, 'failedProjectIds'));
        for (const id of others) if (ids.has(id)) failed.push(id);
        return listOf(r, 'threads');
      },
      (e) => {
        rethrowStale(e);
        if (failureKind(e) !== 'retry') throw e;
        failed.push(...others);
        return [];
      });
    const [a, b] = await Promise.all([own, rest]);
    return { rows: [...a, ...b], failed };
  }

  async function reload() {
    const target = store.target.value;
    if (!target) return false;
    const local = target === 'local';
    const current = gens.guard('target');
    store.loading.value = true;
    try {
      const statusRead = call('status', {}).then(
        (s) => (isObject(s) ? s : { ready: false, reason: '' }),
        (e) => { rethrowStale(e); return { ready: false, reason: messageOf(e), failed: true }; });
      const projectsRead = call('projects', {}).then((p) => listOf(p, 'projects').filter(isObject),
        (e) => { rethrowStale(e); if (local) return []; throw e; });
      // The desktop answers quickly: everything at once. Remotely the
      // models wait until the list itself is asked for.
      let more = local ? extras() : null;
      if (more) more.catch(() => {});
      const [got, projects] = await Promise.all([statusRead, projectsRead]);
      if (!current()) throw staleError();
      const status = { ...got, offset: clockOffset(got.serverTime, clock.now()) };
      if (!local && !got.failed) checkIdentity(target, status);
      delete status.failed;
      store.status.value = status;
      store.projects.value = projects;
      if (local && legacyOf(status)) store.notice.value = LEGACY_NOTICE;

      const archived = store.archived.value === true;
      const limit = store.threadLimit.value;
      const rowsRead = !local && batchable(status, projects)
        ? batch(projects, archived, limit)
        : call('threads', { archived, limit }).then((r) => ({ rows: listOf(r, 'threads'), failed: [] }));
      const noticesRead = call('notices', {}).then((n) => listOf(n, 'notices'), (e) => { rethrowStale(e); return []; });
      if (!more) more = extras();
      const [{ rows, failed }, notices, [models, voice]] = await Promise.all([rowsRead, noticesRead, more]);
      if (!current()) throw staleError();

      let shownRows = rows.filter(isObject);
      let shownNotices = notices.filter(isObject);
      if (!local) {
        // A remote PC shows only what belongs to a project it lists.
        const cwds = new Set(projects.map((p) => p.cwd));
        const ids = new Map(projects.map((p) => [p.cwd, text(p.projectId)]));
        shownRows = byProject(shownRows.filter((r) => cwds.has(r.cwd)), projects);
        shownNotices = shownNotices.filter((n) => cwds.has(n.cwd) && (!n.projectId || n.projectId === ids.get(n.cwd)));
      }
      store.threads.value = shownRows;
      store.notices.value = shownNotices;
      store.failedProjects.value = failed;
      if (models) store.models.value = models;
      if (voice) store.voice.value = voice;
      return true;
    } finally {
      if (current()) store.loading.value = false;
    }
  }

  return { reload, reset: () => { seen = null; } };
}
