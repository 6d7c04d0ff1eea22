// The workspace application without its views, composed from its parts:
// the store, the roads, the account and target, the thread list, the open
// thread and the refresh loop. app.js hands it the thread-reading parts.
//
// Exports:
//   composeApp(env, parts) -> {store, actions, start(), stop()}
//     env: as createApp's (app.js);
//     parts: {createThreadReader, createRefreshLoop, createPreloader, readItem}.
//   REVOKED_TEXT: shown when the control service ended the login.
//   TRAY_SHOW_RESTART_MS: the loop's restart after the window comes back.
import { createStore, detailKey } from './store.js';
import { createLocal, accountKey } from './storage.js';
import { createSealed } from './sealed.js';
import { createCalls, createGenerations, isStale } from './calls.js';
import { failureKind, messageOf } from './failures.js';
import { createAccount } from './account.js';
import { createList } from './list.js';
import { attachEvents } from './events.js';

export const REVOKED_TEXT = '登录已失效，请重新登录';
export const TRAY_SHOW_RESTART_MS = 2300;
const PAGES = new Set(['chats', 'settings', 'devices']);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function composeApp(env, { createThreadReader, createRefreshLoop, createPreloader, readItem }) {
  const { win, desktop = null, remote = null, clock } = env;
  const doc = env.doc || (win && win.document) || null;
  const random = env.random || Math.random;
  const store = createStore();
  store.desktop.value = !!desktop;
  const local = createLocal(env.storage);
  const sealed = desktop ? null : createSealed({ indexedDB: env.indexedDB, crypto: env.crypto });
  const gens = createGenerations();
  const calls = createCalls({ store, desktop, remote, gens });

  const isRemote = () => !!store.target.value && store.target.value !== 'local';
  const projectIdOf = (cwd) => {
    const p = store.projects.value.find((x) => x.cwd === cwd);
    return p && typeof p.projectId === 'string' ? p.projectId : '';
  };
  const pinned = (row) => store.pins.value.some((p) => isObject(p) && p.cwd === row.cwd && p.threadId === row.id);

  const makeReader = () => createThreadReader({
    call: calls.deviceCall, clock, desktop: () => store.target.value === 'local',
    status: () => store.status.value, smallView: () => (remote ? remote.smallView === true : true), readItem,
  });
  let reader = makeReader();

  const preloader = createPreloader({
    call: calls.deviceCall, clock, pinned,
    state: () => {
      const conn = win && win.navigator && win.navigator.connection;
      return {
        remote: isRemote(), page: store.page.value, hidden: hidden(), online: !store.offline.value,
        saveData: !!(conn && conn.saveData), composing: !!store.draft.value || store.files.value.length > 0,
        threads: store.threads.value, openThreadId: store.thread.value ? store.thread.value.id || '' : '',
        projectIdOf,
      };
    },
  });

  function hidden() { return !!doc && doc.visibilityState === 'hidden'; }

  function dropViews() {
    reader.drop();
    preloader.drop();
    store.preview.value = null;
    if (sealed) sealed.clearViews();
  }

  // What the page shows of one target; the next target starts empty.
  function clearTarget() {
    reader.unfollow();
    reader = makeReader();
    preloader.drop();
    list.reset();
    store.status.value = null;
    store.projects.value = [];
    store.threads.value = [];
    store.notices.value = [];
    store.failedProjects.value = [];
    store.models.value = [];
    store.voice.value = null;
    store.preview.value = null;
    store.cwd.value = '';
    closeThreadNow();
  }

  const list = createList({ store, calls, clock, gens, onViewsDropped: dropViews });

  async function readSettings() {
    if (!desktop) return;
    const current = gens.guard('account');
    const s = await calls.desktopCall('settings', {});
    if (current() && isObject(s)) store.settings.value = s;
  }

  async function loadList() {
    await list.reload();
    preloader.listChanged();
  }

  const account = createAccount({
    store, calls, local, sealed, gens, remote, desktop: !!desktop,
    reload: loadList, reloadSettings: readSettings, clearTarget,
  });

  function loadAccountState() {
    const key = accountKey(store.account.value);
    const pins = local.get(local.keys.pins(key), []);
    store.pins.value = Array.isArray(pins) ? pins : [];
    const pending = local.get(local.keys.pending(key), []);
    store.pending.value = Array.isArray(pending) ? pending : [];
  }

  function dropProject(cwd) {
    store.projects.value = store.projects.value.filter((p) => p.cwd !== cwd);
    store.threads.value = store.threads.value.filter((t) => t.cwd !== cwd);
    store.notices.value = store.notices.value.filter((n) => n.cwd !== cwd);
    if (store.cwd.value === cwd) {
      store.cwd.value = '';
      closeThreadNow();
    }
  }

  // The one place a failure reaches the screen. A lost login signs out, a
  // lost grant drops the project it concerns; neither is retried.
  async function fail(err, cwd = '') {
    if (isStale(err)) return;
    const text = messageOf(err);
    const kind = failureKind(text);
    if (kind === 'signOut' && store.account.value) {
      try { await calls.controlCall('logout', {}); } catch { /* forgotten either way */ }
      await account.signOutHere(text);
      return;
    }
    if (kind === 'dropProject') {
      const at = (err && err.cwd) || cwd;
      if (at) dropProject(at);
    }
    store.error.value = text;
  }

  const guarded = (fn) => async (...args) => {
    try { return await fn(...args); } catch (e) { await fail(e); return undefined; }
  };

  let openScope = null;

  function leaveThread() {
    openScope = null;
    reader.unfollow();
    gens.bump('thread');
  }

  function clearThreadView(view) {
    store.thread.value = view;
    store.progress.value = null;
    store.live.value = false;
    store.details.value = new Map();
  }

  function closeThreadNow() {
    leaveThread();
    clearThreadView(null);
  }

  function openThreadNow(threadId) {
    const row = store.threads.value.find((t) => t.id === threadId && (!store.cwd.value || t.cwd === store.cwd.value)) ||
      store.threads.value.find((t) => t.id === threadId);
    if (!row) return;
    leaveThread();
    const current = gens.guard('thread');
    const scope = { cwd: row.cwd, threadId, archived: store.archived.value === true, projectId: projectIdOf(row.cwd), status: row.status };
    const cached = reader.cached(scope) || preloader.get(row);
    const viaRemote = isRemote();
    openScope = scope;
    // The read is on its way before the screen changes: the page redraws
    // while the target answers.
    reader.follow(scope, {
      onView: (view) => {
        if (!current()) return;
        store.thread.value = view;
        store.live.value = viaRemote;
      },
      onError: (e) => {
        if (!current()) return;
        if (e && e.view) store.thread.value = e.view;
        store.live.value = false;
        fail(e, row.cwd);
      },
      onProgress: (p) => { if (current()) store.progress.value = p; },
    });
    clearThreadView(cached || null);
    if (row.cwd) store.cwd.value = row.cwd;
    store.chatOpen.value = true;
  }

  async function readDetail(messageId, turnId) {
    const view = store.thread.value;
    const messages = view && Array.isArray(view.messages) ? view.messages : [];
    const m = messages.find((x) => x && x.id === messageId && (turnId === undefined || x.turnId === turnId));
    const key = detailKey(messageId, m ? m.turnId : turnId);
    const scope = openScope;
    if (!m || !scope) return;
    const current = gens.guard('thread');
    const set = (v) => {
      if (!current()) return;
      const next = new Map(store.details.value);
      next.set(key, v);
      store.details.value = next;
    };
    set({ text: '', loading: true, error: '' });
    try {
      const detail = await readItem({
        call: calls.deviceCall,
        params: { cwd: scope.cwd, projectId: scope.projectId, threadId: scope.threadId, archived: scope.archived },
        token: m.detailToken,
        expect: m,
      });
      set({ text: detail.text, message: detail, loading: false, error: '' });
    } catch (e) {
      if (isStale(e)) return;
      set({ text: '', loading: false, error: messageOf(e) });
      if (failureKind(e) !== 'retry') fail(e, scope.cwd);
    }
  }

  async function tick(plan) {
    const step = async (fn) => { try { await fn(); } catch (e) { await fail(e); } };
    if (plan.reloadList) await step(loadList);
    else if (plan.readThread) await step(() => reader.refresh());
    if (plan.readSettings) await step(readSettings);
    // The devices page shows this PC's projects for sharing.
    if (plan.readProjects && store.target.value === 'local') {
      await step(async () => {
        const current = gens.guard('target');
        const p = await calls.desktopCall('projects', {});
        if (current() && Array.isArray(p)) store.projects.value = p;
      });
    }
    if (plan.checkAccount) await step(account.check);
  }

  const loop = createRefreshLoop({
    clock, random, tick, onError: (e) => fail(e),
    state: () => {
      const s = store.settings.value;
      return {
        parked: store.trayHidden.value, hidden: hidden(),
        busy: store.loading.value || store.busy.value || store.requestBusy.value || reader.busy ||
          (isRemote() && !!remote && remote.interrupted === true),
        remote: isRemote(), desktop: !!desktop, account: !!store.account.value, page: store.page.value,
        sharing: isObject(s) ? s.desktopShare : undefined, autoAccess: isObject(s) && s.autoAccess === true,
        thread: store.thread.value, threads: store.threads.value, queued: store.queue.value.length > 0,
      };
    },
    link: {
      connected: () => !!remote && remote.connected === store.target.value,
      check: account.checkLink,
      connect: account.connectTarget,
    },
  });

  const afterSignIn = async () => {
    loadAccountState();
    await account.check().catch(fail);
    if (desktop) await account.syncHost().catch(fail);
  };

  // The next issue's actions (send, steer, stop, decide, rename, archive,
  // unarchive, settings edits) are not offered yet.
  const actions = {
    requestCode: guarded((server, email) => account.requestCode(server, email)),
    login: guarded(async (code) => { await account.login(code); await afterSignIn(); }),
    signOut: guarded(async () => { await account.signOut(); loadAccountState(); }),
    chooseTarget: guarded(async (id) => { await account.chooseTarget(id); preloader.listChanged(); }),
    refreshDevices: guarded(() => account.check()),
    openProject: guarded(async (cwd) => {
      if (store.cwd.value !== cwd) closeThreadNow();
      store.cwd.value = typeof cwd === 'string' ? cwd : '';
    }),
    closeProject: guarded(async () => { closeThreadNow(); store.cwd.value = ''; }),
    showArchived: guarded(async (on) => {
      closeThreadNow();
      store.archived.value = on === true;
      await loadList();
    }),
    openThread: guarded(async (threadId) => openThreadNow(threadId)),
    closeThread: guarded(async () => { closeThreadNow(); store.chatOpen.value = false; }),
    readDetail: guarded(readDetail),
    setPage: guarded(async (name) => { if (PAGES.has(name)) store.page.value = name; }),
    reload: guarded(async () => {
      if (desktop) await readSettings();
      await loadList();
    }),
    dismissError: guarded(async () => { store.error.value = ''; }),
  };

  const idle = () => !store.loading.value && !store.busy.value && !store.requestBusy.value;

  let detach = null;
  async function start() {
    if (detach) return;
    detach = attachEvents({
      win, doc, worker: env.worker || null,
      handlers: {
        'zarn-desktop-connected': () => {
          readSettings().catch(fail);
          if (idle()) loadList().catch(fail);
        },
        'zarn-tray-hide': () => { store.trayHidden.value = true; loop.stop(); },
        'zarn-tray-show': () => { store.trayHidden.value = false; loop.restart(TRAY_SHOW_RESTART_MS); },
        'zarn-transport-state': (state) => {
          if (state !== 'connected') store.live.value = false;
        },
        'zarn-revoked': () => { account.signOutHere(REVOKED_TEXT); },
        online: () => { store.offline.value = false; },
        offline: () => { store.offline.value = true; },
        // Handled with the next issue's actions: notices, tray and update
        // checks, voice and push.
        'zarn-notification': () => {},
        'zarn-tray-check': () => {},
        'zarn-update-check': () => {},
        'zarn-voice-disconnected': () => {},
        'zarn-speech': () => {},
        'zarn-push-token': () => {},
        'open-notice': () => {},
        'push-subscription-changed': () => {},
      },
    });
    if (win && win.navigator && win.navigator.onLine === false) store.offline.value = true;
    if (desktop) {
      store.target.value = 'local';
      reader = makeReader();
    }
    await account.restore();
    loadAccountState();
    if (desktop) await readSettings().catch(fail);
    if (store.account.value) {
      account.check().catch(fail);
      if (desktop) await account.syncHost().catch(fail);
    }
    if (store.target.value) await loadList().catch(fail);
    loop.start();
  }

  function stop() {
    loop.stop();
    reader.unfollow();
    preloader.stop();
    if (detach) { detach(); detach = null; }
  }

  return { store, actions, start, stop };
}
