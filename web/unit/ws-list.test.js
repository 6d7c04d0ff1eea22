import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../src/workspace/store.js';
import { createCalls, createGenerations, isStale } from '../src/workspace/calls.js';
import { createList, clockOffset } from '../src/workspace/list.js';
import { FakeClock, fakeRoad, deferred, flush } from './fakes.js';

const PROJECTS = [
  { cwd: '/a', name: 'a', shared: true, projectId: 'pa', git: false, preview: false },
  { cwd: '/b', name: 'b', shared: true, projectId: 'pb', git: false, preview: false },
  { cwd: '/c', name: 'c', shared: true, projectId: 'pc', git: false, preview: false },
];

function setup({ target = 'dev1', handlers = {} } = {}) {
  const base = {
    status: () => ({ ready: true, instanceId: 'run1', grantVersion: 'g1', serverTime: 0 }),
    projects: () => PROJECTS.slice(0, 1),
    threads: () => [{ id: 't1', cwd: '/a', status: 'idle' }],
    notices: () => [],
    models: () => [{ id: 'm' }],
    voiceStatus: () => ({ enabled: false }),
  };
  const road = fakeRoad({ ...base, ...handlers }, { connected: target === 'local' ? '' : target });
  const store = createStore();
  const gens = createGenerations();
  const clock = new FakeClock();
  store.target.value = target;
  const local = target === 'local';
  const calls = createCalls({ store, gens, desktop: local ? road : null, remote: local ? null : road });
  const dropped = [];
  const list = createList({ store, calls, clock, gens, onViewsDropped: () => dropped.push(store.status.value) });
  return { store, road, list, dropped, clock, gens };
}

test('the clock offset is the target\'s time minus ours, 0 without a usable time', () => {
  const cases = [[6000, 1000, 5000], [500, 1000, -500], [0, 1000, 0], [-5, 1000, 0], [1.5, 1000, 0],
    ['6000', 1000, 0], [undefined, 1000, 0], [2 ** 53, 1000, 0]];
  for (const [serverTime, now, offset] of cases) assert.equal(clockOffset(serverTime, now), offset, String(serverTime));
});

test('a reload puts status with its offset, projects, threads, notices, models and voice in the store', async () => {
  const s = setup({ target: 'local', handlers: { status: () => ({ ready: true, serverTime: 4000, instanceId: 'r' }) } });
  assert.equal(await s.list.reload(), true);
  assert.equal(s.store.status.value.offset, 3000);
  assert.deepEqual(s.store.projects.value, PROJECTS.slice(0, 1));
  assert.deepEqual(s.store.threads.value.map((t) => t.id), ['t1']);
  assert.deepEqual(s.store.models.value, [{ id: 'm' }]);
  assert.deepEqual(s.store.voice.value, { enabled: false });
  assert.equal(s.store.loading.value, false);
  const threads = s.road.log.find((e) => e.op === 'threads');
  assert.deepEqual(threads.params, { archived: false, limit: 200, providerId: 'codex' });
});

test('a failed status read becomes not ready with its reason; the list still loads', async () => {
  const s = setup({ target: 'local', handlers: { status: () => { throw new Error('Codex 未安装'); } } });
  await s.list.reload();
  assert.deepEqual(s.store.status.value, { ready: false, reason: 'Codex 未安装', offset: 0 });
  assert.equal(s.store.threads.value.length, 1);
});

test('failed projects count as none on the desktop and fail the reload remotely', async () => {
  const fail = { projects: () => { throw new Error('后台暂不可用'); } };
  const desk = setup({ target: 'local', handlers: fail });
  await desk.list.reload();
  assert.deepEqual(desk.store.projects.value, []);
  assert.equal(desk.store.threads.value.length, 1);

  const remote = setup({ handlers: fail });
  await assert.rejects(remote.list.reload(), { message: '后台暂不可用' });
  assert.deepEqual(remote.store.threads.value, []);
  assert.equal(remote.road.ops().includes('threads'), false);
  assert.equal(remote.store.loading.value, false);
});

test('a remote target\'s new instance or grant version drops every cached view', async () => {
  let status = { ready: true, instanceId: 'run1', grantVersion: 'g1' };
  const s = setup({ handlers: { status: () => status } });
  await s.list.reload();
  await s.list.reload();
  assert.equal(s.dropped.length, 0, 'the first and an unchanged status keep the views');
  status = { ready: true, instanceId: 'run1', grantVersion: 'g2' };
  await s.list.reload();
  assert.equal(s.dropped.length, 1);
  s.road.handlers.status = () => { throw new Error('连接中断，请核对后重试'); };
  await s.list.reload();
  assert.equal(s.dropped.length, 1, 'a failed status read is no change');
  s.road.handlers.status = () => ({ ready: true, instanceId: 'run2', grantVersion: 'g2' });
  await s.list.reload();
  assert.equal(s.dropped.length, 2);

  const desk = setup({ target: 'local', handlers: { status: () => ({ ready: true, instanceId: String(Math.random()) }) } });
  await desk.list.reload();
  await desk.list.reload();
  assert.equal(desk.dropped.length, 0, 'the desktop keeps its views');
});

test('the batched directory reads the open project alone and the others in one batch, naming failed ones', async () => {
  const s = setup({
    handlers: {
      status: () => ({ ready: true, instanceId: 'r', grantVersion: 'g', directoryBatch: true }),
      projects: () => PROJECTS,
      threads: (p) => {
        if (p.cwd === '/b') return [{ id: 'b1', cwd: '/b', status: 'running' }];
        assert.equal(p.excludeProjectId, 'pb');
        return {
          threads: [{ id: 'x1', cwd: '/elsewhere', status: 'idle' }, { id: 'a1', cwd: '/a', status: 'idle' }],
          failedProjectIds: ['pc'],
        };
      },
      notices: () => [
        { id: 'n1', cwd: '/a', projectId: 'pa' }, { id: 'n2', cwd: '/elsewhere', projectId: 'px' },
        { id: 'n3', cwd: '/b', projectId: 'pz' }, { id: 'n4', cwd: '/c' },
      ],
    },
  });
  s.store.cwd.value = '/b';
  await s.list.reload();
  const reads = s.road.log.filter((e) => e.op === 'threads').map((e) => e.params);
  assert.deepEqual(reads, [
    { cwd: '/b', projectId: 'pb', archived: false, limit: 200, providerId: 'codex' },
    { excludeProjectId: 'pb', archived: false, limit: 200, providerId: 'codex' },
  ]);
  assert.deepEqual(s.store.threads.value.map((t) => t.id), ['a1', 'b1'], 'in project order, unlisted folders left out');
  assert.deepEqual(s.store.failedProjects.value, ['pc']);
  assert.deepEqual(s.store.notices.value.map((n) => n.id), ['n1', 'n4']);
});

test('a failing open project is listed as failed and the others still show', async () => {
  const s = setup({
    handlers: {
      status: () => ({ ready: true, instanceId: 'r', directoryBatch: true }),
      projects: () => PROJECTS.slice(0, 2),
      threads: (p) => {
        if (p.cwd) throw new Error('Codex 暂时无响应');
        return { threads: [{ id: 'b1', cwd: '/b' }], failedProjectIds: [] };
      },
    },
  });
  await s.list.reload();
  assert.deepEqual(s.store.failedProjects.value, ['pa']);
  assert.deepEqual(s.store.threads.value.map((t) => t.id), ['b1']);
});

test('the plain directory read is used unless every project is shared with a distinct id', async () => {
  const cases = [
    ['not announced', PROJECTS, false],
    ['one project', PROJECTS.slice(0, 1), true],
    ['an unshared project', [PROJECTS[0], { ...PROJECTS[1], shared: false }], true],
    ['the same id twice', [PROJECTS[0], { ...PROJECTS[1], projectId: 'pa' }], true],
    ['a missing id', [PROJECTS[0], { ...PROJECTS[1], projectId: '' }], true],
  ];
  for (const [name, projects, batch] of cases) {
    const s = setup({ handlers: { status: () => ({ ready: true, directoryBatch: batch }), projects: () => projects } });
    await s.list.reload();
    const reads = s.road.log.filter((e) => e.op === 'threads').map((e) => e.params);
    assert.deepEqual(reads, [{ archived: false, limit: 200, providerId: 'codex' }], name);
  }
});

test('a reload overtaken by a change of target leaves the store alone', async () => {
  const gate = deferred();
  const s = setup({ target: 'local', handlers: { threads: () => gate.promise } });
  const reload = s.list.reload();
  await flush();
  s.gens.bump('target');
  s.store.target.value = 'dev9';
  s.store.threads.value = [];
  gate.resolve([{ id: 'old', cwd: '/a' }]);
  await assert.rejects(reload, (e) => isStale(e));
  assert.deepEqual(s.store.threads.value, []);
});
