import { test } from 'node:test';
import assert from 'node:assert/strict';
import { composeApp, REVOKED_TEXT } from '../src/workspace/compose.js';
import { detailKey } from '../src/workspace/store.js';
import { FakeClock, fakeRoad, deferred, flush } from './fakes.js';

// Stand-ins for the thread-reading parts, recording what the app asks.
function fakeParts() {
  const log = [];
  const parts = {
    log,
    reader: null,
    loop: null,
    createThreadReader(opts) {
      const r = {
        opts, followed: null, busy: false,
        follow(scope, handlers) { log.push(['follow', scope.threadId]); r.followed = { scope, handlers }; },
        unfollow() { log.push(['unfollow']); r.followed = null; },
        refresh: async () => { log.push(['refresh']); },
        cached: () => undefined,
        drop: () => { log.push(['drop views']); },
      };
      parts.reader = r;
      return r;
    },
    createRefreshLoop(opts) {
      parts.loop = {
        opts,
        start: () => log.push(['loop start']),
        stop: () => log.push(['loop stop']),
        restart: (ms) => log.push(['loop restart', ms]),
      };
      return parts.loop;
    },
    createPreloader: () => ({ listChanged() {}, get: () => undefined, drop: () => log.push(['drop previews']), stop() {} }),
    readItem: async ({ token }) => ({ id: 'm2', turnId: 'u1', role: 'assistant', text: 'long text of ' + token }),
  };
  return parts;
}

const PROJECTS = [{ cwd: '/a', name: 'a', shared: true, projectId: 'pa' }, { cwd: '/b', name: 'b', shared: true, projectId: 'pb' }];
const THREADS = [{ id: 't1', cwd: '/a', status: 'idle' }, { id: 't2', cwd: '/b', status: 'running' }];

function deviceHandlers(extra = {}) {
  return {
    status: () => ({ ready: true, instanceId: 'r1', grantVersion: 'g1' }),
    projects: () => PROJECTS,
    threads: () => THREADS,
    notices: () => [],
    models: () => [],
    voiceStatus: () => ({}),
    settings: () => ({ autoAccess: false }),
    ...extra,
  };
}

function setup({ desktop = true, handlers = {}, remoteHandlers = {}, auth = null, readItem = null } = {}) {
  const win = new EventTarget();
  win.navigator = {};
  const clock = new FakeClock();
  const parts = fakeParts();
  if (readItem) parts.readItem = readItem;
  const desk = desktop ? fakeRoad(deviceHandlers(handlers)) : null;
  const remote = fakeRoad({ ...(desktop ? {} : deviceHandlers(handlers)), logout: () => true, disconnect: () => true,
    devices: () => [{ id: 'dev1', online: true }], me: () => ({ email: auth ? auth.email : '' }),
    connect: (p) => ({ id: p.id, online: true }), ...remoteHandlers },
  { load: async () => auth, auth: () => auth });
  const app = composeApp({ win, desktop: desk, remote, storage: null, indexedDB: null, crypto: undefined, clock, random: () => 0 }, parts);
  const fire = (name, detail) => win.dispatchEvent(new CustomEvent(name, { detail }));
  return { app, store: app.store, parts, desk, remote, fire, clock };
}

test('on the desktop the app starts on this PC: settings, then the list, then the loop', async () => {
  const s = setup();
  await s.app.start();
  assert.equal(s.store.target.value, 'local');
  assert.equal(s.store.desktop.value, true);
  assert.deepEqual(s.store.settings.value, { autoAccess: false });
  assert.deepEqual(s.store.threads.value.map((t) => t.id), ['t1', 't2']);
  assert.equal(s.desk.ops()[0], 'settings');
  assert.equal(s.parts.reader.opts.desktop(), true, 'this PC is read through the binding');
  assert.deepEqual(s.parts.log.at(-1), ['loop start']);
  s.app.stop();
});

test('start settles even when the first list load fails', async () => {
  const s = setup({ handlers: { threads: () => { throw new Error('Codex 暂时无响应'); } } });
  await s.app.start();
  assert.equal(s.store.error.value, 'Codex 暂时无响应');
  assert.equal(s.store.loading.value, false);
  s.app.stop();
});

test('tray events park and unpark the page; the loop restarts 2,300 ms after the window returns', async () => {
  const s = setup();
  await s.app.start();
  s.fire('zarn-tray-hide', 'minimise');
  assert.equal(s.store.trayHidden.value, true);
  assert.deepEqual(s.parts.log.at(-1), ['loop stop']);
  assert.equal(s.parts.loop.opts.state().parked, true);
  s.fire('zarn-tray-show');
  assert.equal(s.store.trayHidden.value, false);
  assert.deepEqual(s.parts.log.at(-1), ['loop restart', 2300]);
  s.app.stop();
});

test('"zarn-desktop-connected" reads the settings again and, when idle, the list', async () => {
  const s = setup();
  await s.app.start();
  const before = s.desk.ops().length;
  s.fire('zarn-desktop-connected');
  await flush();
  assert.deepEqual(s.desk.ops().slice(before).filter((op) => op === 'settings' || op === 'threads'), ['settings', 'threads']);
  s.app.stop();
});

test('a lost grant drops the project it names instead of retrying', async () => {
  const s = setup();
  await s.app.start();
  await s.app.actions.openThread('t1');
  assert.equal(s.store.cwd.value, '/a');
  assert.deepEqual(s.parts.reader.followed.scope, { cwd: '/a', threadId: 't1', archived: false, projectId: 'pa', status: 'idle' });
  s.parts.reader.followed.handlers.onError(new Error('当前设备或项目没有此操作权限'));
  await flush();
  assert.deepEqual(s.store.projects.value.map((p) => p.cwd), ['/b']);
  assert.deepEqual(s.store.threads.value.map((t) => t.id), ['t2']);
  assert.equal(s.store.thread.value, null);
  assert.equal(s.store.cwd.value, '');
  assert.equal(s.store.error.value, '当前设备或项目没有此操作权限');
  s.app.stop();
});

test('a lost login signs the user out; so does the control service revoking it', async () => {
  const account = { server: 'https://cs.example', email: 'ann@example.com' };
  const s = setup({ desktop: false, auth: account });
  await s.app.start();
  assert.deepEqual(s.store.account.value, account);
  s.store.devices.value = [{ id: 'dev1', online: true }];
  await s.app.actions.chooseTarget('dev1');
  assert.equal(s.parts.reader.opts.desktop(), false);
  await s.app.actions.openThread('t2');
  s.parts.reader.followed.handlers.onError(new Error('登录已失效，请重新登录'));
  await flush();
  await flush();
  assert.equal(s.store.account.value, null);
  assert.ok(s.remote.ops().includes('logout'));
  assert.equal(s.store.target.value, '');
  assert.deepEqual(s.store.threads.value, []);

  const r = setup({ desktop: false, auth: account });
  await r.app.start();
  r.fire('zarn-revoked');
  await flush();
  assert.equal(r.store.account.value, null);
  assert.equal(r.store.error.value, REVOKED_TEXT);
  s.app.stop();
  r.app.stop();
});

test('a long field read for a thread that was closed meanwhile is dropped', async () => {
  const s = setup();
  await s.app.start();
  await s.app.actions.openThread('t1');
  s.parts.reader.followed.handlers.onView({ id: 't1', messages: [{ id: 'm2', turnId: 'u1', role: 'assistant', detailToken: 'tok' }] });
  await s.app.actions.readDetail('m2', 'u1');
  const got = s.store.details.value.get(detailKey('m2', 'u1'));
  assert.equal(got.text, 'long text of tok');
  assert.equal(got.loading, false);
  assert.equal(got.error, '');

  // Message ids repeat across turns: the detail read is the one of the turn asked.
  s.parts.reader.followed.handlers.onView({ id: 't1', messages: [
    { id: 'm2', turnId: 'u1', role: 'assistant', detailToken: 'tok' },
    { id: 'm2', turnId: 'u2', role: 'assistant', detailToken: 'tok2' }] });
  await s.app.actions.readDetail('m2', 'u2');
  assert.equal(s.store.details.value.get(detailKey('m2', 'u2')).text, 'long text of tok2');
  assert.equal(s.store.details.value.get(detailKey('m2', 'u1')).text, 'long text of tok');

  const gate = deferred();
  const late = setup({ readItem: () => gate.promise });
  await late.app.start();
  await late.app.actions.openThread('t1');
  late.parts.reader.followed.handlers.onView({ id: 't1', messages: [{ id: 'm2', turnId: 'u1', role: 'assistant', detailToken: 'tok' }] });
  const reading = late.app.actions.readDetail('m2');
  await late.app.actions.closeThread();
  gate.resolve({ id: 'm2', turnId: 'u1', role: 'assistant', text: 'late' });
  await reading;
  assert.equal(late.store.details.value.size, 0);
  s.app.stop();
  late.app.stop();
});

test('a remote target\'s new instance drops the reader\'s and the previews\' cached views', async () => {
  let instance = 'r1';
  const s = setup({ desktop: false, auth: { server: 'https://cs.example', email: 'ann@example.com' },
    handlers: { status: () => ({ ready: true, instanceId: instance }) } });
  await s.app.start();
  s.store.devices.value = [{ id: 'dev1', online: true }];
  s.remote.connected = 'dev1';
  await s.app.actions.chooseTarget('dev1');
  instance = 'r2';
  await s.app.actions.reload();
  assert.ok(s.parts.log.some((e) => e[0] === 'drop views'));
  assert.ok(s.parts.log.some((e) => e[0] === 'drop previews'));
  s.app.stop();
});

test('a tick carries out its plan; one failing step does not hold back the others', async () => {
  const s = setup({ handlers: { threads: () => { throw new Error('Codex 暂时无响应'); } } });
  await s.app.start();
  const before = s.desk.ops().length;
  await s.parts.loop.opts.tick({ reloadList: true, readSettings: true, readProjects: true });
  assert.deepEqual(s.desk.ops().slice(before).filter((op) => ['threads', 'settings', 'projects'].includes(op)),
    ['projects', 'threads', 'settings', 'projects']);
  assert.equal(s.store.error.value, 'Codex 暂时无响应');
  await s.parts.loop.opts.tick({ readThread: true });
  assert.deepEqual(s.parts.log.at(-1), ['refresh']);
  const state = s.parts.loop.opts.state();
  assert.equal(state.desktop, true);
  assert.equal(state.remote, false);
  s.app.stop();
});
