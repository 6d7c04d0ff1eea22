import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPreloader, pickPreloads } from '../src/workspace/preload.js';
import { FakeClock } from './fakes.js';

const row = (id, status = 'idle', extra = {}) => ({ id, cwd: '/p', status, updatedAt: 100, ...extra });

test('preload: which threads go first', () => {
  const pins = new Set(['b', 'x']);
  const rows = [row('open', 'approval'), row('a'), row('b'), row('c', 'question'), row('d', 'approval', { archived: true }),
    row('e', 'approval'), row('f', 'running')];
  const picked = pickPreloads(rows, { openThreadId: 'open', pinned: (r) => pins.has(r.id) });
  // approval and question weigh 2, a pin 1; ties keep the list's order.
  assert.deepEqual(picked.map((r) => r.id), ['c', 'e', 'b']);
  const pinnedWaiting = pickPreloads([row('a', 'question'), row('x', 'approval')], { pinned: (r) => pins.has(r.id) });
  assert.deepEqual(pinnedWaiting.map((r) => r.id), ['x', 'a']);
  // Only the first 50 listed threads are considered, and current previews are skipped.
  const many = Array.from({ length: 60 }, (_, i) => row(`t${i}`, i >= 50 ? 'approval' : 'idle'));
  assert.deepEqual(pickPreloads(many, { current: (r) => r.id === 't0' }).map((r) => r.id), ['t1', 't2', 't3']);
});

function setup(initial = {}) {
  const clock = new FakeClock();
  const s = { remote: true, page: 'chats', hidden: false, online: true, saveData: false, composing: false,
    openThreadId: '', threads: [], projectIdOf: () => 'P1', ...initial };
  const calls = [];
  const call = async (op, params, transfer) => {
    calls.push({ op, params, transfer, at: clock.now() });
    return { id: params.threadId, preview: true, messages: [] };
  };
  const pre = createPreloader({ call, clock, state: () => s });
  return { clock, s, calls, pre };
}

test('preload: 850 ms after the last list change, at most 3 previews at low priority', async () => {
  const env = setup({ threads: [row('a'), row('b'), row('c'), row('d')] });
  env.pre.listChanged();
  await env.clock.advance(500);
  env.pre.listChanged();
  await env.clock.advance(849);
  assert.equal(env.calls.length, 0);
  await env.clock.advance(1);
  assert.deepEqual(env.calls.map((c) => c.params.threadId), ['a', 'b', 'c']);
  assert.deepEqual(env.calls[0].params,
    { cwd: '/p', threadId: 'a', viewVersion: 2, syncVersion: 1, preview: true, small: true, projectId: 'P1' });
  assert.deepEqual(env.calls[0].transfer, { lowPriority: true });
  assert.equal(env.pre.get(row('a')).id, 'a');
  // The same list again: the cached previews are current, only d is left.
  env.pre.listChanged();
  await env.clock.advance(850);
  assert.deepEqual(env.calls.slice(3).map((c) => c.params.threadId), ['d']);
  // A thread that changed is read again.
  env.s.threads = [row('a', 'running', { updatedAt: 200 }), row('b'), row('c'), row('d')];
  env.pre.listChanged();
  await env.clock.advance(850);
  assert.deepEqual(env.calls.slice(4).map((c) => c.params.threadId), ['a']);
  env.pre.drop();
  assert.equal(env.pre.get(row('a')), undefined);
});

test('preload: only on a visible remote chats page, online, without data saving or composer content', async () => {
  for (const off of [{ remote: false }, { page: 'settings' }, { hidden: true }, { online: false }, { saveData: true }, { composing: true }]) {
    const env = setup({ threads: [row('a')], ...off });
    env.pre.listChanged();
    await env.clock.advance(1000);
    assert.equal(env.calls.length, 0, JSON.stringify(off));
  }
});

test('preload: 24,576 bytes each against 256 KiB per 60 s', async () => {
  const env = setup();
  let n = 0;
  const batch = () => Array.from({ length: 3 }, () => row(`t${n++}`));
  for (let i = 0; i < 4; i++) {
    env.s.threads = batch();
    env.pre.listChanged();
    await env.clock.advance(1000);
  }
  // Ten charges make 245,760 bytes; an eleventh would pass 262,144.
  assert.equal(env.calls.length, 10);
  env.s.threads = batch();
  env.pre.listChanged();
  await env.clock.advance(1000);
  assert.equal(env.calls.length, 10);
  // The window began with the first preview; once 60 s have passed a new one starts.
  await env.clock.advance(60000 - 5000 + 850);
  env.pre.listChanged();
  await env.clock.advance(850);
  assert.equal(env.calls.length, 13);
});
