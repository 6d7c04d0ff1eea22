import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readItem } from '../src/workspace/items.js';

const params = { cwd: '/p', projectId: 'P1', threadId: 'th', archived: false };
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// A host that serves one item's JSON text in chunks of `size` bytes, cut
// anywhere (also inside a character), and logs each request.
function itemHost(value, size) {
  const bytes = Buffer.from(JSON.stringify(value), 'utf8');
  const log = [];
  const call = async (op, p) => {
    log.push({ op, ...p });
    const end = Math.min(bytes.length, p.offset + size);
    const reply = { chunk: b64(bytes.subarray(p.offset, end)) };
    if (end < bytes.length) reply.nextOffset = end;
    return reply;
  };
  return { call, log, bytes };
}

// A host that answers the given replies in turn.
function scripted(replies) {
  const log = [];
  return { log, call: async (op, p) => { log.push(p); return replies[Math.min(log.length - 1, replies.length - 1)]; } };
}

const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e.message }));

test('items: chunks are joined by their decoded length and decoded as UTF-8 once complete', async () => {
  const detail = { id: 'm1', turnId: 't1', role: 'assistant', text: '你好，岚帆 😀 '.repeat(40) };
  // 7 bytes cuts through the three- and four-byte characters.
  const h = itemHost(detail, 7);
  const got = await readItem({ call: h.call, params, token: 'tok', expect: { id: 'm1', turnId: 't1', role: 'assistant' } });
  assert.deepEqual(got, detail);
  assert.equal(h.log[0].offset, 0);
  assert.ok(h.log.every((q, i) => q.offset === i * 7 && q.token === 'tok' && q.projectId === 'P1' && q.op === 'threadItem'));
  assert.equal(h.log.length, Math.ceil(h.bytes.length / 7));
});

test('items: chunk limits and bad chunks', async () => {
  // 96 KiB of JSON text make exactly 128 KiB of base64 text.
  const exact = b64(`{"a":"${'x'.repeat(96 * 1024 - 8)}"}`);
  assert.equal(exact.length, 128 * 1024);
  const cases = [
    ['a chunk text of exactly 128 KiB', [{ chunk: exact }], 'ok'],
    ['a chunk text over 128 KiB', [{ chunk: exact + 'AAAA', nextOffset: 1 }], '会话详情分段无效'],
    ['an empty chunk', [{ chunk: '', nextOffset: 0 }], '会话详情分段无效'],
    ['no chunk', [{ nextOffset: 4 }], '会话详情分段无效'],
    ['not base64', [{ chunk: 'ab$d' }], '会话详情分段无效'],
    ['base64 without padding', [{ chunk: 'e30' }], '会话详情分段无效'],
    ['a reply that is not an object', [null], '会话详情分段无效'],
    ['bytes that are not UTF-8', [{ chunk: b64([0x22, 0xff, 0x22]) }], '会话详情分段无效'],
    ['text that is not JSON', [{ chunk: b64('{"a":') }], '会话详情分段无效'],
  ];
  for (const [name, replies, want] of cases) {
    const r = await settle(readItem({ call: scripted(replies).call, params, token: 'tok' }));
    if (want === 'ok') assert.equal(r.ok.a.length, 96 * 1024 - 8, name);
    else assert.deepEqual(r, { err: want }, name);
  }
});

test('items: more than 80 MiB in total fails', async () => {
  const piece = b64(Buffer.alloc(96 * 1024, 0x20));
  const h = scripted([{ chunk: piece, nextOffset: 1 }]);
  const r = await settle(readItem({ call: h.call, params, token: 'tok' }));
  assert.deepEqual(r, { err: '会话详情过大，请在执行电脑查看' });
  // 80 MiB is 853⅓ chunks of 96 KiB: the 854th goes over.
  assert.equal(h.log.length, 854);
});

test('items: a missing token asks for a new sync without calling', async () => {
  for (const token of [undefined, '', null]) {
    const h = scripted([{ chunk: b64('{}') }]);
    assert.deepEqual(await settle(readItem({ call: h.call, params, token })), { err: '此记录需要重新同步' });
    assert.equal(h.log.length, 0);
  }
});

test('items: a message detail must still be the same message', async () => {
  const expect = { id: 'm1', turnId: 't1', role: 'tool' };
  const cases = [
    [{ id: 'm1', turnId: 't1', role: 'tool', text: '' }, 'ok'],
    [{ id: 'm2', turnId: 't1', role: 'tool', text: 'x' }, 'changed'],
    [{ id: 'm1', turnId: 't2', role: 'tool', text: 'x' }, 'changed'],
    [{ id: 'm1', turnId: 't1', role: 'assistant', text: 'x' }, 'changed'],
    [{ id: 'm1', turnId: 't1', role: 'tool' }, 'changed'],
    [{ id: 'm1', turnId: 't1', role: 'tool', text: 3 }, 'changed'],
    [['m1'], 'changed'],
  ];
  for (const [detail, want] of cases) {
    const r = await settle(readItem({ call: itemHost(detail, 16384).call, params, token: 'tok', expect }));
    assert.deepEqual(r, want === 'ok' ? { ok: detail } : { err: '记录已更新，请重新加载' }, JSON.stringify(detail));
  }
});
