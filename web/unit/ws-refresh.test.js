import { test } from 'node:test';
import assert from 'node:assert/strict';
import { backoffDelay, createRefreshLoop, planTick, tickInterval } from '../src/workspace/refresh.js';
import { FakeClock, flush } from './fakes.js';

const running = { status: 'running' };
const idle = { status: 'idle' };

function setup(initial = {}, { link = null, random = () => 0 } = {}) {
  const clock = new FakeClock();
  const s = { parked: false, hidden: false, busy: false, remote: false, desktop: true, account: true, page: 'chats',
    thread: null, threads: [], queued: false, ...initial };
  const ticks = [];
  const errors = [];
  const loop = createRefreshLoop({
    clock, random, state: () => s, link, onError: (e) => errors.push(e.message),
    tick: async (plan, count) => { ticks.push({ at: clock.now(), plan, count }); },
  });
  return { clock, s, ticks, errors, loop, start: clock.now() };
}

// Times of the ticks relative to the start.
const times = (env) => env.ticks.map((t) => t.at - env.start);

test('refresh: first tick after 2,700 ms, then 620 ms while the open thread runs, 2,300 ms once idle', async () => {
  const env = setup({ thread: running });
  env.loop.start();
  await env.clock.advance(2699);
  assert.equal(env.ticks.length, 0);
  await env.clock.advance(1);
  await env.clock.advance(620 * 3);
  assert.deepEqual(times(env), [2700, 3320, 3940, 4560]);
  env.s.thread = idle;
  await env.clock.advance(620 + 2300 * 2);
  assert.deepEqual(times(env).slice(4), [5180, 7480, 9780]);
  env.loop.stop();
  await env.clock.advance(10000);
  assert.equal(env.ticks.length, 7);
});

test('refresh: the interval of each kind of open thread', () => {
  const cases = [
    [null, false, 2300],
    [idle, false, 2300],
    [running, false, 620],
    [{ status: 'approval' }, false, 620],
    [{ status: 'question' }, false, 620],
    [running, true, 2300],
    [{ status: 'running', externalQueue: true }, false, 2300],
    [{ status: 'running', nativeQueueItems: [{ id: 'q' }] }, false, 2300],
    [{ status: 'running', nativeQueuedCount: 1 }, false, 2300],
    [{ status: 'running', estimated: true }, false, 2300],
  ];
  for (const [thread, queued, want] of cases) assert.equal(tickInterval({ thread, queued }), want, JSON.stringify([thread, queued]));
});

test('refresh: a parked, hidden or busy page skips the tick and keeps the loop going', async () => {
  for (const key of ['parked', 'hidden', 'busy']) {
    const env = setup({ thread: idle, [key]: true });
    env.loop.start();
    await env.clock.advance(2700 + 2300 * 3);
    assert.equal(env.ticks.length, 0, key);
    env.s[key] = false;
    await env.clock.advance(2300);
    assert.equal(env.ticks.length, 1, key);
    assert.equal(env.ticks[0].count, 1, key);
  }
});

test('refresh: what a tick reads', () => {
  const listed = [running];
  const cases = [
    // name, state, tick count, plan
    ['idle thread, nothing active', { thread: idle }, 1, {}],
    ['every fifth tick reloads the list', { thread: running }, 5, { reloadList: true }],
    ['idle open thread while a listed one runs', { thread: idle, threads: listed }, 1, { reloadList: true }],
    ['no open thread while a listed one runs', { thread: null, threads: listed }, 1, { reloadList: true }],
    ['active open thread is re-read', { thread: running, threads: listed }, 1, { readThread: true }],
    ['queued open thread is re-read', { thread: idle, queued: true }, 2, { readThread: true }],
    ['thread with queued items is re-read', { thread: { status: 'idle', nativeQueuedCount: 1 } }, 2, { readThread: true }],
    ['settings page on the desktop', { desktop: true, page: 'settings' }, 1, { readSettings: true }],
    ['devices page with auto-access', { desktop: true, page: 'devices', autoAccess: true }, 1, { readSettings: true, readProjects: true }],
    ['sharing waiting', { desktop: true, sharing: 'waiting', thread: running }, 1, { readSettings: true, readThread: true }],
    ['sharing connected, thread idle', { desktop: true, sharing: 'connected', thread: idle }, 1, { readSettings: true }],
    ['sharing connected, thread active, tick 3', { desktop: true, sharing: 'connected', thread: running }, 3, { readThread: true }],
    ['sharing connected, thread active, tick 4', { desktop: true, sharing: 'connected', thread: running }, 4, { readThread: true, readSettings: true }],
    ['remote settings page reads no settings', { desktop: false, page: 'settings' }, 1, {}],
    ['every tenth tick checks the account', { account: true }, 10, { reloadList: true, checkAccount: true }],
    ['not signed in: no account check', { account: false }, 10, { reloadList: true }],
  ];
  for (const [name, s, count, want] of cases) assert.deepEqual(planTick({ threads: [], ...s }, count), want, name);
});

test('refresh: the re-connect back-off', () => {
  const low = [0, 1, 2, 3, 4, 5, 6, 9].map((a) => backoffDelay(a, () => 0));
  assert.deepEqual(low, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  const high = [0, 1, 2, 3, 4, 5].map((a) => backoffDelay(a, () => 0.9999999));
  assert.deepEqual(high, [1300, 2600, 5200, 10400, 20800, 30000]);
});

test('refresh: a lost remote link is re-established after the back-off, checking account and device first', async () => {
  let connected = false;
  const checks = [() => { throw new Error('服务暂不可用'); }, () => false, () => true];
  const log = [];
  const link = {
    connected: () => connected,
    check: async () => { log.push('check'); return checks.shift()(); },
    connect: async () => { log.push('connect'); connected = true; },
  };
  const env = setup({ remote: true, desktop: false, thread: running }, { link });
  env.loop.start();
  await env.clock.advance(2700);
  assert.equal(env.ticks.length, 0);
  assert.deepEqual(log, []);
  await env.clock.advance(1000);
  assert.deepEqual(log, ['check']);
  assert.deepEqual(env.errors, ['暂时无法核对账号与设备，请稍后重试']);
  assert.equal(env.loop.attempts, 1);
  await env.clock.advance(1999);
  assert.equal(log.length, 1);
  await env.clock.advance(1);
  assert.deepEqual(env.errors.at(-1), '执行电脑离线，请稍后重试');
  assert.equal(env.loop.attempts, 2);
  await env.clock.advance(4000);
  assert.deepEqual(log, ['check', 'check', 'check', 'connect']);
  assert.equal(env.loop.attempts, 0);
  // The ticks skipped while the link was down; the next one reads again.
  const before = env.ticks.length;
  await env.clock.advance(2300);
  assert.ok(env.ticks.length > before);
  assert.equal(env.ticks.at(-1).plan.readThread, true);
});

test('refresh: a shown tray restarts the loop after 2,300 ms', async () => {
  const env = setup({ thread: idle });
  env.loop.start();
  await env.clock.advance(2700);
  await env.clock.advance(1000);
  env.loop.restart();
  await env.clock.advance(2299);
  assert.equal(env.ticks.length, 1);
  await env.clock.advance(1);
  assert.deepEqual(times(env), [2700, 6000]);
  await flush();
});
