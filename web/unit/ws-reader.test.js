import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createThreadReader } from '../src/workspace/reader.js';
import { FakeClock, flush } from './fakes.js';

const scope = { cwd: '/p', threadId: 'th', archived: false, projectId: 'P1', status: 'idle' };
const m = (i, text = `text ${i}`) => ({ id: `m${i}`, turnId: 't1', role: 'assistant', text });
const head = { id: 'th', cwd: '/p', providerId: 'codex', archived: false, status: 'idle', viewVersion: 2, canWrite: true, canRespond: true };
const snap = (seq, messages, extra) => ({ ...head, syncMode: 'snapshot', streamId: 'S', eventSeq: seq, messageCount: messages.length, messages, ...extra });
const delta = (seq, base, count, changes, extra) => ({ ...head, syncMode: 'delta', streamId: 'S', eventSeq: seq, baseSeq: base, messageCount: count, changes, ...extra });
const chunkOf = (value) => ({ chunk: Buffer.from(JSON.stringify(value)).toString('base64') });

// A host answering each call with the next scripted answer: a value, an
// Error to throw, or a function (params, transfer) returning either.
function host(answers) {
  const log = [];
  const call = async (op, params, transfer) => {
    log.push({ op, params, transfer });
    const a = answers.shift();
    if (a === undefined) throw new Error(`unexpected ${op}`);
    const v = typeof a === 'function' ? await a(params, transfer) : a;
    if (v instanceof Error) throw v;
    return v;
  };
  return { call, log };
}

function setup(answers, { desktop = false, status = { threadViewV2: true }, small = false } = {}) {
  const clock = new FakeClock();
  const h = host(answers);
  const reader = createThreadReader({ call: h.call, clock, desktop, status: () => status, smallView: () => small });
  return { clock, h, reader };
}

const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e.message, view: e.view }));
const threadParams = (h) => h.log.filter((q) => q.op === 'thread').map((q) => q.params);

test('reader: what each road asks for', async (t) => {
  await t.test('desktop: version-2 views, never small, enrich and the stream from the previous frame', async () => {
    const { h, reader } = setup([snap(1, [m(0)]), delta(1, 1, 1, [])], { desktop: true, status: null, small: true });
    await reader.read(scope);
    await reader.read(scope);
    const [first, second] = threadParams(h);
    assert.deepEqual(first, { cwd: '/p', threadId: 'th', archived: false, syncVersion: 1, viewVersion: 2, small: false, projectId: 'P1' });
    assert.deepEqual(second, { ...first, enrich: true, streamId: 'S', afterSeq: 1 });
  });
  await t.test('remote with version-2 views and inline checks on the first read of an idle thread', async () => {
    const { h, reader } = setup([snap(1, [m(0)]), delta(1, 1, 1, [])], { status: { threadViewV2: true, inlineChecks: true }, small: true });
    await reader.read(scope);
    await reader.read(scope);
    const [first, second] = threadParams(h);
    assert.equal(first.inlineChecks, true);
    assert.equal(first.small, true);
    assert.equal(first.enrich, undefined);
    assert.equal(second.inlineChecks, undefined);
    assert.equal(second.enrich, true);
  });
  await t.test('no inline checks for a running or archived thread or when not announced', async () => {
    for (const [s, st] of [[{ ...scope, status: 'running' }, { threadViewV2: true, inlineChecks: true }],
      [{ ...scope, archived: true }, { threadViewV2: true, inlineChecks: true }],
      [scope, { threadViewV2: true }]]) {
      const { h, reader } = setup([snap(1, [m(0)], { archived: s.archived })], { status: st });
      await reader.read(s);
      assert.equal(threadParams(h)[0].inlineChecks, undefined, JSON.stringify(s));
    }
  });
  await t.test('remote without version-2 views: a plain synced read', async () => {
    const { h, reader } = setup([snap(1, [m(0)], { viewVersion: undefined })], { status: {} });
    await reader.read(scope);
    assert.deepEqual(threadParams(h)[0], { cwd: '/p', threadId: 'th', archived: false, syncVersion: 1 });
  });
});

test('reader: a delta whose baseSeq differs from afterSeq is discarded and the thread read in full', async () => {
  const { h, reader } = setup([snap(2, [m(0)]), delta(3, 1, 1, []), snap(3, [m(0), m(1)])]);
  await reader.read(scope);
  const view = await reader.read(scope);
  assert.deepEqual(view.messages.map((x) => x.id), ['m0', 'm1']);
  const [, asked, full] = threadParams(h);
  assert.equal(asked.afterSeq, 2);
  assert.equal(full.streamId, undefined);
  assert.equal(full.afterSeq, undefined);
  assert.equal(reader.cached(scope).eventSeq, 3);
});

test('reader: a frame that does not fit twice, and a foreign reply', async () => {
  const { reader } = setup([snap(2, [m(0)]), delta(3, 1, 1, []), delta(3, 2, 1, [])]);
  await reader.read(scope);
  assert.deepEqual(await settle(reader.read(scope)), { err: '会话更新与当前记录不符，请刷新后重试', view: undefined });
  const other = setup([snap(1, [m(0)], { archived: true })]);
  assert.equal((await settle(other.reader.read(scope))).err, '会话不属于当前项目或已不可用');
  assert.equal(other.reader.cached(scope), undefined);
});

test('reader: controls and queue checks', async (t) => {
  const controls = { pending: [{ id: 'q1', type: 'approval' }], canRespond: true, canWrite: true, canSteer: false, nativeQueuedCount: 0 };
  await t.test('pending controls are read through their token and replace the view\'s', async () => {
    const frame = snap(1, [m(0)], { controlsPending: true, controlsToken: 'ctok', canWrite: false, canRespond: false, pending: [], externalQueue: true });
    const { h, reader } = setup([frame, chunkOf(controls)]);
    const view = await reader.read(scope);
    const item = h.log[1];
    assert.equal(item.op, 'threadItem');
    assert.deepEqual(item.params, { cwd: '/p', projectId: 'P1', threadId: 'th', archived: false, token: 'ctok', offset: 0 });
    assert.deepEqual(view.pending, controls.pending);
    assert.equal(view.canWrite, true);
    assert.equal(view.canRespond, true);
    assert.equal('externalQueue' in view, false);
    assert.equal(view.controlsPending, undefined);
  });
  await t.test('the first frame is shown before its checks, with writing and answers held back', async () => {
    const frame = snap(1, [m(0)], { queuePending: true, controlsPending: true, controlsToken: 'ctok', canWrite: true, canRespond: true });
    const { h, reader } = setup([frame, chunkOf(controls), delta(2, 1, 1, [])]);
    const partial = [];
    const view = await reader.read(scope, { onPartial: (v) => partial.push({ v, calls: h.log.length }) });
    assert.equal(partial.length, 1);
    assert.equal(partial[0].calls, 1, 'shown before the controls and the enrich read');
    assert.deepEqual(partial[0].v.messages.map((x) => x.id), ['m0']);
    assert.equal(partial[0].v.canWrite, false);
    assert.equal(partial[0].v.canRespond, false);
    assert.equal(view.canWrite, true);
    // A frame without open checks is only shown once, as the result.
    const plain = setup([snap(1, [m(0)])]);
    let shown = 0;
    await plain.reader.read(scope, { onPartial: () => { shown++; } });
    assert.equal(shown, 0);
  });
  await t.test('pending controls without a token', async () => {
    const { reader } = setup([snap(1, [m(0)], { controlsPending: true })]);
    assert.equal((await settle(reader.read(scope))).err, '会话操作状态不完整');
  });
  await t.test('a queue check is read once more with enrich and then clears', async () => {
    const { h, reader } = setup([snap(1, [m(0)], { queuePending: true }), delta(2, 1, 1, [])]);
    const view = await reader.read(scope);
    assert.equal(view.canWrite, true);
    assert.equal(threadParams(h)[1].enrich, true);
    assert.equal(threadParams(h)[1].afterSeq, 1);
  });
  await t.test('still pending after the enrich read', async () => {
    const { h, reader } = setup([snap(1, [m(0)], { queuePending: true }), delta(1, 1, 1, [], { queuePending: true })]);
    const r = await settle(reader.read(scope));
    assert.equal(r.err, '仍需核对队列或附件，请刷新后重试');
    assert.equal(r.view.canWrite, false);
    assert.equal(r.view.canRespond, true);
    assert.equal(threadParams(h).length, 2);
  });
  await t.test('attachments pending with pending controls: both are settled', async () => {
    const { h, reader } = setup([
      snap(1, [m(0)], { attachmentsPending: true, controlsPending: true, controlsToken: 'c1' }), chunkOf(controls),
      delta(2, 1, 1, [], { attachments: [] }),
    ]);
    const view = await reader.read(scope);
    assert.deepEqual(h.log.map((q) => q.op), ['thread', 'threadItem', 'thread']);
    assert.deepEqual(view.attachments, []);
  });
});

test('reader: a dropped remote read is retried once within its first 2 s', async (t) => {
  const drop = new Error('连接中断，请核对后重试');
  await t.test('early failure: retried', async () => {
    const { h, reader } = setup([drop, snap(1, [m(0)])]);
    assert.equal((await reader.read(scope)).messages.length, 1);
    assert.equal(h.log.length, 2);
  });
  await t.test('failing again: the second error stands', async () => {
    const { h, reader } = setup([drop, new Error('请先连接电脑')]);
    assert.equal((await settle(reader.read(scope))).err, '请先连接电脑');
    assert.equal(h.log.length, 2);
  });
  await t.test('after 2 s: not retried', async () => {
    let env;
    env = setup([() => { env.clock.t += 2001; return drop; }, snap(1, [m(0)])]);
    assert.equal((await settle(env.reader.read(scope))).err, drop.message);
    assert.equal(env.h.log.length, 1);
  });
  await t.test('not a network failure, or on the desktop: not retried', async () => {
    for (const [err, desktop] of [[new Error('当前设备或项目没有此操作权限'), false], [drop, true]]) {
      const { h, reader } = setup([err, snap(1, [m(0)])], { desktop });
      assert.equal((await settle(reader.read(scope))).err, err.message);
      assert.equal(h.log.length, 1);
    }
  });
});

test('reader: progress shows the bytes and marks a read slow after 8 s', async () => {
  let finish;
  const { clock, reader } = setup([(p, transfer) => new Promise((resolve) => {
    transfer.onProgress(1200);
    finish = () => resolve(snap(1, [m(0)]));
  })]);
  const seen = [];
  const done = reader.read(scope, { onProgress: (p) => seen.push(p) });
  await flush();
  await clock.advance(7999);
  assert.deepEqual(seen, [{ bytes: 1200, slow: false }]);
  await clock.advance(1);
  assert.deepEqual(seen.at(-1), { bytes: 1200, slow: true });
  finish();
  await done;
  assert.equal(seen.at(-1), null);
  assert.equal(clock.timers.size, 0);
});

test('reader: a finished read schedules the next one', async (t) => {
  const cases = [
    ['a running sync frame: 275 ms', { status: 'running' }, 275],
    ['an external queue: 2,100 ms', { status: 'running', externalQueue: true }, 2100],
    ['queued items: 2,100 ms', { status: 'idle', nativeQueuedCount: 2 }, 2100],
    ['an estimated state: 2,100 ms', { status: 'running', estimated: true }, 2100],
    ['idle: no next read', { status: 'idle' }, null],
  ];
  for (const [name, extra, delay] of cases) {
    await t.test(name, async () => {
      const { clock, h, reader } = setup([snap(1, [m(0)], extra), delta(1, 1, 1, [], extra), delta(1, 1, 1, [], extra)]);
      const views = [];
      await reader.follow(scope, { onView: (v) => views.push(v), onError: (e) => assert.fail(e.message) });
      assert.equal(views.length, 1);
      await clock.advance((delay || 10000) - 1);
      assert.equal(h.log.length, 1);
      await clock.advance(1);
      assert.equal(h.log.length, delay === null ? 1 : 2);
      reader.unfollow();
      await clock.advance(10000);
      assert.equal(h.log.length, delay === null ? 1 : 2);
    });
  }
});

test('reader: a read of a thread no longer followed is dropped, and drop forgets views', async () => {
  let finish;
  const { h, reader } = setup([() => new Promise((resolve) => { finish = resolve; }), snap(1, [m(1)], { id: 'other' })]);
  const views = [];
  reader.follow(scope, { onView: (v) => views.push(v) });
  await flush();
  assert.equal(reader.busy, true);
  const other = { ...scope, threadId: 'other' };
  await reader.follow(other, { onView: (v) => views.push(v) });
  finish(snap(1, [m(0)]));
  await flush();
  assert.deepEqual(views.map((v) => v.id), ['other']);
  assert.equal(h.log[0].transfer.readSignal.aborted, true);
  assert.ok(reader.cached(other));
  reader.drop();
  assert.equal(reader.cached(other), undefined);
});

test('reader: a read begun before the views were dropped leaves nothing cached', async () => {
  let finish;
  const { reader } = setup([() => new Promise((resolve) => { finish = resolve; }), snap(1, [m(0)])]);
  const done = reader.read(scope);
  await flush();
  reader.drop();
  finish(snap(4, [m(0)], { streamId: 'OLD' }));
  assert.equal((await done).streamId, 'OLD');
  assert.equal(reader.cached(scope), undefined);
});
