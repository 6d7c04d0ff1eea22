import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Channel } from '../src/remote/channel.js';
import { FakeChannel, FakeClock, flush, random } from './fakes.js';

function setup() {
  const dc = new FakeChannel();
  const clock = new FakeClock();
  const ended = [];
  const ch = new Channel(dc, { clock, random, onEnd: (r) => ended.push(r) });
  return { dc, clock, ch, ended };
}

const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e.message }));

test('pieces carry at most 12,000 bytes and join into the request body', async () => {
  const { dc, ch } = setup();
  const text = 'x'.repeat(30000);
  const p = settle(ch.call('rename', { threadId: 't', title: text }));
  await flush();
  const [id] = dc.ids();
  assert.match(id, /^[0-9a-f]{32}$/);
  const frames = dc.sent.filter((f) => f.id === id);
  assert.equal(frames.length, 3);
  for (const f of frames) assert.ok(Buffer.from(f.chunk, 'base64').length <= 12000);
  assert.deepEqual(frames.map((f) => f.last), [false, false, true]);
  assert.deepEqual(dc.bodyOf(id), { op: 'rename', params: { threadId: 't', title: text } });
  dc.reply(id, { data: { ok: true } });
  assert.deepEqual(await p, { ok: { ok: true } });
});

test('an upload body is built from segments and stays valid JSON', async () => {
  const { dc, ch } = setup();
  const data = Buffer.alloc(20000, 7).toString('base64');
  const params = { threadId: 't', text: '你好', attachments: [{ name: 'a.bin', size: 20000, sha256: 'h', data }, { data: 'AAAA' }] };
  const p = settle(ch.call('send', params, { begin() {}, lowPriority: false }));
  await flush();
  const [id] = dc.ids();
  assert.deepEqual(dc.bodyOf(id), { op: 'send', params });
  dc.reply(id, { data: 1 });
  await p;
  const bad = await settle(ch.call('send', { attachments: [{ data: 'not base64!' }] }, { begin() {} }));
  assert.deepEqual(bad, { err: '附件编码无效' });
});

test('slot limits: classes go lowest first and a class-4 read waits while any request is in use', async () => {
  const { dc, ch } = setup();
  const mutation = settle(ch.call('rename', { threadId: 't' }));
  const low = settle(ch.call('threads', {}, { lowPriority: true }));
  await flush();
  assert.equal(dc.ids().length, 1, 'the class-4 read must wait for the free link');
  const [first] = dc.ids();
  assert.equal(dc.bodyOf(first).op, 'rename');
  dc.reply(first, { data: true });
  await mutation;
  await flush();
  assert.equal(dc.ids().length, 2);
  dc.reply(dc.ids()[1], { data: [] });
  assert.deepEqual(await low, { ok: [] });
});

test('class 0 takes 12 slots; the 33rd class-0 request is refused before sending', async () => {
  const { dc, clock, ch } = setup();
  const pending = [];
  for (let i = 0; i < 32; i++) pending.push(settle(ch.call('stop', { threadId: String(i) })));
  await flush();
  assert.equal(dc.ids().length, 8, 'the pump yields after 8 pieces');
  await clock.advance(1);
  assert.equal(dc.ids().length, 12);
  assert.deepEqual(await settle(ch.call('stop', { threadId: 'x' })), { err: '请求过多，请稍后重试' });
  assert.equal(dc.ids().length, 12);
  // Other classes have their own ceiling of 28 in flight.
  for (let i = 0; i < 28; i++) pending.push(settle(ch.call('status', {})));
  assert.deepEqual(await settle(ch.call('status', {})), { err: '请求过多，请稍后重试' });
  ch.close();
  await Promise.all(pending);
});

test('a reply piece of 12,001 bytes ends the link and fails everything in flight', async () => {
  const { dc, ch, ended } = setup();
  const a = settle(ch.call('status', {}));
  const b = settle(ch.call('rename', { threadId: 't' }));
  await flush();
  const [id] = dc.ids();
  dc.onmessage({ data: JSON.stringify({ id, chunk: Buffer.alloc(12001, 65).toString('base64'), last: false }) });
  assert.deepEqual(ended, ['分片无效']);
  assert.deepEqual(await a, { err: '分片无效' });
  assert.deepEqual(await b, { err: '分片无效' });
  assert.deepEqual(await settle(ch.call('status', {})), { err: '请先连接电脑' });
});

test('malformed reply frames end the link', async (t) => {
  const cases = [
    ['not JSON', '{'],
    ['chunk not base64', (id) => JSON.stringify({ id, chunk: '!!!!', last: true })],
    ['empty chunk', (id) => JSON.stringify({ id, chunk: '', last: true })],
    ['reply not JSON', (id) => JSON.stringify({ id, chunk: Buffer.from('nope').toString('base64'), last: true })],
  ];
  for (const [name, frame] of cases) {
    await t.test(name, async () => {
      const { dc, ch, ended } = setup();
      const p = settle(ch.call('status', {}));
      await flush();
      const [id] = dc.ids();
      dc.onmessage({ data: typeof frame === 'function' ? frame(id) : frame });
      assert.equal(ended.length, 1);
      assert.ok((await p).err);
    });
  }
});

test('the pump waits while the buffered amount is over the class watermark', async () => {
  const { dc, clock, ch } = setup();
  dc.bufferedAmount = 96 * 1024 + 1; // over class 1's watermark, under class 0's
  const read = settle(ch.call('projects', {}));
  const control = settle(ch.call('stop', { threadId: 't' }));
  await flush();
  assert.deepEqual(dc.ids().map((id) => dc.bodyOf(id).op), ['stop']);
  dc.bufferedAmount = 0;
  await clock.advance(12);
  assert.equal(dc.ids().length, 2);
  for (const id of dc.ids()) dc.reply(id, { data: 1 });
  await Promise.all([read, control]);
});

test('deadlines: a read times out as a read, a submitted mutation as unverified', async () => {
  const { clock, ch } = setup();
  const thread = settle(ch.call('thread', { threadId: 't' }));
  const item = settle(ch.call('threadItem', { threadId: 't' }));
  const send = settle(ch.call('send', { threadId: 't', text: 'hi' }));
  await flush();
  await clock.advance(15000);
  assert.deepEqual(await thread, { err: '读取超时，请检查连接后重试' });
  await clock.advance(15000);
  assert.deepEqual(await item, { err: '读取超时，请检查连接后重试' });
  await clock.advance(60000);
  assert.deepEqual(await send, { err: '结果待核实，请勿重复执行' });
  assert.equal(ch.metrics.find((m) => m.op === 'thread').result, 'timeout');
});

test('a read cancelled before any reply piece: cancelRead when announced, else an abandoned slot until the last piece', async () => {
  const { dc, ch } = setup();
  // No "cancelRead" in status: the slot stays taken.
  const ctl = new AbortController();
  const read = settle(ch.call('projects', {}, { readSignal: ctl.signal }));
  await flush();
  const [id] = dc.ids();
  ctl.abort();
  assert.deepEqual(await read, { err: '已取消读取' });
  assert.ok(!dc.sent.some((f) => f.cancelRead));
  const low = settle(ch.call('threads', {}, { lowPriority: true }));
  await flush();
  assert.equal(dc.ids().length, 1, 'the abandoned read still holds its slot');
  dc.reply(id, { data: [] });
  await flush();
  assert.equal(dc.ids().length, 2);
  dc.reply(dc.ids()[1], { data: [] });
  await low;

  // A host that announces cancelRead is told at once.
  const st = settle(ch.call('status', {}));
  await flush();
  dc.reply(dc.ids()[2], { data: { ready: true, cancelRead: true } });
  await st;
  const ctl2 = new AbortController();
  const again = settle(ch.call('projects', {}, { readSignal: ctl2.signal }));
  await flush();
  const id4 = dc.ids()[3];
  ctl2.abort();
  await again;
  assert.ok(dc.sent.some((f) => f.id === id4 && f.cancelRead === true));
});

test('an upload aborted before submission fails and tells the host to cancel', async () => {
  const { dc, ch } = setup();
  dc.bufferedAmount = 0;
  const ctl = new AbortController();
  const data = Buffer.alloc(200000).toString('base64');
  const p = settle(ch.call('send', { attachments: [{ name: 'a', data }] }, { signal: ctl.signal, begin() {} }));
  await flush(); // the pump yields after 8 pieces
  const [id] = dc.ids();
  ctl.abort();
  assert.deepEqual(await p, { err: '已取消上传' });
  assert.ok(dc.sent.some((f) => f.id === id && f.cancel === true));
});

test('an interruption fails reads and unsent requests but keeps submitted mutations', async () => {
  const { dc, ch } = setup();
  const read = settle(ch.call('status', {}));
  const send = settle(ch.call('send', { text: 'x' }));
  await flush();
  ch.interrupt();
  assert.deepEqual(await read, { err: '连接中断，请核对后重试' });
  assert.deepEqual(await settle(ch.call('status', {})), { err: '请先连接电脑' });
  ch.resume();
  const sendId = dc.ids().find((id) => dc.bodyOf(id).op === 'send');
  dc.reply(sendId, { data: { turnId: 'u' } });
  assert.deepEqual(await send, { ok: { turnId: 'u' } });
});

test('a reply error reaches the caller as its text; host timings are kept', async () => {
  const { dc, ch } = setup();
  const p = settle(ch.call('git', { cwd: '/p' }));
  await flush();
  dc.reply(dc.ids()[0], { error: '当前设备或项目没有此操作权限' }, { timing: { queueMs: 3, nativeMs: -1 } });
  assert.deepEqual(await p, { err: '当前设备或项目没有此操作权限' });
  assert.deepEqual(ch.metrics[0].host, { queueMs: 3 });
});
