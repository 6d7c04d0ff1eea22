import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../src/workspace/store.js';
import { createCalls, createGenerations, isStale } from '../src/workspace/calls.js';
import { fakeRoad, deferred, flush } from './fakes.js';

function setup({ desktop = fakeRoad({ status: () => ({ ready: true }) }), remote = fakeRoad({ status: () => ({ ready: true }) }) } = {}) {
  const store = createStore();
  const gens = createGenerations();
  return { store, gens, desktop, remote, calls: createCalls({ store, desktop, remote, gens }) };
}

test('a device operation needs a target and names the codex provider on its road', async () => {
  const s = setup();
  await assert.rejects(s.calls.deviceCall('status', {}), { message: '请先连接执行电脑' });
  assert.equal(s.desktop.log.length + s.remote.log.length, 0);

  s.store.target.value = 'local';
  await s.calls.deviceCall('status', { a: 1 });
  assert.deepEqual(s.desktop.log, [{ op: 'status', params: { a: 1, providerId: 'codex' } }]);
  assert.equal(s.remote.log.length, 0);

  s.store.target.value = 'dev1';
  s.remote.connected = 'dev1';
  await s.calls.deviceCall('status', { providerId: 'other' });
  assert.deepEqual(s.remote.log, [{ op: 'status', params: { providerId: 'codex' } }]);
});

test('"local" is refused off the desktop, and so is every desktop binding call', async () => {
  const s = setup({ desktop: null });
  s.store.target.value = 'local';
  await assert.rejects(s.calls.deviceCall('status', {}), { message: '请回到 Windows 执行电脑操作' });
  await assert.rejects(s.calls.desktopCall('settings', {}), { message: '请回到 Windows 执行电脑操作' });
  assert.equal(s.remote.log.length, 0);
});

test('a link to another PC than the chosen target is never used', async () => {
  const s = setup();
  s.store.target.value = 'dev2';
  s.remote.connected = 'dev1';
  await assert.rejects(s.calls.deviceCall('status', {}), (e) => isStale(e) && e.message === '目标已切换');
  assert.equal(s.remote.log.length, 0);
});

test('a result that arrives after the target changed is dropped with "目标已切换"', async () => {
  for (const change of ['switch', 'same id again', 'fail after switch']) {
    const gate = deferred();
    const s = setup({ desktop: fakeRoad({ threads: () => gate.promise }) });
    s.store.target.value = 'local';
    const pending = s.calls.deviceCall('threads', {});
    await flush();
    s.gens.bump('target');
    if (change !== 'same id again') s.store.target.value = 'dev1';
    if (change === 'fail after switch') gate.reject(new Error('读取超时，请检查连接后重试'));
    else gate.resolve([{ id: 't' }]);
    await assert.rejects(pending, (e) => isStale(e) && e.message === '目标已切换', change);
  }
});

test('generation counters: a wider scope makes the narrower ones stale, not the other way', () => {
  const g = createGenerations();
  const account = g.guard('account');
  const target = g.guard('target');
  const thread = g.guard('thread');
  g.bump('thread');
  assert.deepEqual([account(), target(), thread()], [true, true, false]);
  const thread2 = g.guard('thread');
  g.bump('account');
  assert.deepEqual([account(), target(), thread2()], [false, false, false]);
});

test('a push operation wraps its params with the installation', async () => {
  const s = setup({ remote: fakeRoad({ pushAck: () => true }) });
  await s.calls.pushCall('pushAck', { id: 'n1' }, 'inst-1');
  assert.deepEqual(s.remote.log, [{ op: 'pushAck', params: { push: { installation: 'inst-1', id: 'n1' } } }]);
});
