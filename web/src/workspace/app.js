// Stand-in for the application's state and roads until they land: this
// PC only, through the desktop binding, with plain reads. The full
// application replaces this file whole.
import { signal } from '@preact/signals';

const NOT_YET = '此功能尚未包含在此版本中';

function createStore() {
  const fields = {
    target: '', account: null, devices: [], status: null, settings: null, projects: [], threads: [],
    thread: null, cwd: '', archived: false, notices: [], pending: [], draft: '', files: [], queue: [],
    page: 'chats', dialog: null, inboxOpen: false, gitOpen: false, chatOpen: false, phone: false,
    trayHidden: false, busy: false, requestBusy: false, loading: false, offline: false, live: false,
    preview: null, pins: [], voice: null, models: [], summary: null, threadLimit: 200,
    error: '', notice: '', progress: null, signIn: { step: 'email', server: '', email: '', sending: false },
    failedProjects: [], desktop: false, details: new Map(),
  };
  const store = {};
  for (const [k, v] of Object.entries(fields)) store[k] = signal(v);
  return store;
}

const message = (e) => (e && e.message ? e.message : String(e));

export function createApp(env) {
  const store = createStore();
  const desktop = env.desktop;
  store.desktop.value = !!desktop;
  const call = (op, params) => (desktop ? desktop.call(op, { providerId: 'codex', ...params }) : Promise.reject(new Error(NOT_YET)));
  const guard = (fn) => async (...args) => {
    try { return await fn(...args); } catch (e) { store.error.value = message(e); return undefined; }
  };

  async function reload() {
    store.loading.value = true;
    try {
      const [status, projects] = await Promise.all([
        call('status', {}).catch((e) => ({ ready: false, reason: message(e) })),
        call('projects', {}).catch(() => []),
      ]);
      store.status.value = status;
      store.projects.value = Array.isArray(projects) ? projects : [];
      const [threads, notices] = await Promise.all([
        call('threads', { archived: store.archived.value, limit: store.threadLimit.value }),
        call('notices', {}).catch(() => []),
      ]);
      store.threads.value = Array.isArray(threads) ? threads : [];
      store.notices.value = Array.isArray(notices) ? notices : [];
    } finally {
      store.loading.value = false;
    }
  }

  const notYet = async () => { store.error.value = NOT_YET; };
  const actions = {
    requestCode: notYet, login: notYet, signOut: notYet, refreshDevices: notYet,
    chooseTarget: async (id) => { if (id !== 'local') await notYet(); },
    openProject: async (cwd) => { store.cwd.value = cwd; },
    closeProject: async () => { store.cwd.value = ''; store.thread.value = null; },
    showArchived: guard(async (on) => { store.archived.value = !!on; store.thread.value = null; await reload(); }),
    openThread: guard(async (threadId) => {
      const row = store.threads.value.find((t) => t.id === threadId);
      if (!row) return;
      store.loading.value = true;
      try {
        store.thread.value = await call('thread', { cwd: row.cwd, threadId, archived: !!row.archived, viewVersion: 2, syncVersion: 1 });
        store.details.value = new Map();
      } finally {
        store.loading.value = false;
      }
    }),
    closeThread: async () => { store.thread.value = null; },
    readDetail: notYet,
    setPage: async (name) => { store.page.value = name; },
    reload: guard(reload),
    dismissError: () => { store.error.value = ''; },
  };
  return {
    store,
    actions,
    start() {
      if (!desktop) {
        store.error.value = NOT_YET;
        return Promise.resolve();
      }
      store.target.value = 'local';
      return guard(reload)();
    },
    stop() {},
  };
}
