import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyFrame } from '../src/workspace/sync.js';

const m = (i, text = `text ${i}`) => ({ id: `m${i}`, turnId: 't1', role: 'user', text });
const head = { id: 'th', cwd: '/p', providerId: 'codex', archived: false, status: 'running', viewVersion: 2 };
// What the page holds after a snapshot of stream S at sequence 3 with two messages.
const prev = { ...head, syncMode: 'snapshot', streamId: 'S', eventSeq: 3, messageCount: 2, messages: [m(0), m(1)] };
const asked = { threadId: 'th', archived: false, streamId: 'S', afterSeq: 3 };
const delta = (extra) => ({ ...head, syncMode: 'delta', streamId: 'S', eventSeq: 4, baseSeq: 3, messageCount: 2, changes: [], ...extra });
const snap = (extra) => ({ ...head, syncMode: 'snapshot', streamId: 'S', eventSeq: 4, messageCount: 2, messages: [m(0), m(1)], ...extra });
const texts = (r) => r.view.messages.map((x) => x.text);

test('sync frames: which replies apply and what they leave', () => {
  const cases = [
    // name, prev, reply, asked, expected texts | 'discard'
    ['plain view', null, { ...head, messages: [m(0)] }, {}, ['text 0']],
    ['plain view without messages', null, { ...head }, {}, []],
    ['plain view with changes', null, { ...head, changes: [] }, {}, 'discard'],
    ['plain view with baseSeq', null, { ...head, baseSeq: 1, messages: [] }, {}, 'discard'],
    ['snapshot', null, snap(), {}, ['text 0', 'text 1']],
    ['snapshot with fewer messages than its count', null, snap({ messageCount: 3 }), {}, 'discard'],
    ['snapshot message without turn id', null, snap({ messages: [m(0), { id: 'x', text: 'y' }] }), {}, 'discard'],
    ['snapshot message without id', null, snap({ messages: [m(0), { turnId: 't', text: 'y' }] }), {}, 'discard'],
    ['empty stream id', null, snap({ streamId: '' }), {}, 'discard'],
    ['eventSeq 0', null, snap({ eventSeq: 0 }), {}, 'discard'],
    ['fractional eventSeq', null, snap({ eventSeq: 1.5 }), {}, 'discard'],
    ['unsafe eventSeq', null, snap({ eventSeq: 2 ** 53 }), {}, 'discard'],
    ['negative messageCount', null, snap({ messageCount: -1, messages: [] }), {}, 'discard'],
    ['snapshot older than the held frame of its stream', prev, snap({ eventSeq: 2 }), asked, 'discard'],
    ['snapshot of a new stream may start lower', prev, snap({ streamId: 'T', eventSeq: 1 }), asked, ['text 0', 'text 1']],
    ['unknown sync mode', prev, delta({ syncMode: 'patch' }), asked, 'discard'],
    ['unchanged delta keeps the messages', prev, delta({ eventSeq: 3 }), asked, ['text 0', 'text 1']],
    ['unchanged delta with changes', prev, delta({ eventSeq: 3, changes: [{ index: 0, message: m(0, 'new') }] }), asked, 'discard'],
    ['unchanged delta with another count', prev, delta({ eventSeq: 3, messageCount: 1 }), asked, 'discard'],
    ['header-only delta', prev, delta({ status: 'idle' }), asked, ['text 0', 'text 1']],
    ['delta that grows and rewrites', prev,
      delta({ messageCount: 3, changes: [{ index: 1, message: m(1, 'longer') }, { index: 2, message: m(2) }] }), asked,
      ['text 0', 'longer', 'text 2']],
    ['delta that cuts', prev, delta({ messageCount: 1 }), asked, ['text 0']],
    ['delta after a shift rewrites every position', prev,
      delta({ messageCount: 1, changes: [{ index: 0, message: m(1) }] }), asked, ['text 1']],
    ['baseSeq differs from the asked afterSeq', prev, delta({ baseSeq: 2 }), asked, 'discard'],
    ['asked afterSeq differs from the held eventSeq', prev, delta({ baseSeq: 2 }), { ...asked, afterSeq: 2 }, 'discard'],
    ['baseSeq is the held eventSeq but not the asked afterSeq', prev, delta(), { ...asked, afterSeq: 2 }, 'discard'],
    ['delta of another stream', prev, delta({ streamId: 'T' }), { ...asked, streamId: 'T' }, 'discard'],
    ['delta for a stream that was not asked', prev, delta(), { ...asked, streamId: 'T' }, 'discard'],
    ['delta without a held frame', null, delta(), asked, 'discard'],
    ['delta with messages', prev, delta({ messages: [m(0), m(1)] }), asked, 'discard'],
    ['delta without changes', prev, delta({ changes: undefined }), asked, 'discard'],
    ['change at the count', prev, delta({ changes: [{ index: 2, message: m(2) }] }), asked, 'discard'],
    ['negative index', prev, delta({ changes: [{ index: -1, message: m(2) }] }), asked, 'discard'],
    ['fractional index', prev, delta({ changes: [{ index: 0.5, message: m(2) }] }), asked, 'discard'],
    ['the same index twice', prev,
      delta({ changes: [{ index: 0, message: m(0) }, { index: 0, message: m(0) }] }), asked, 'discard'],
    ['a new position left uncovered', prev,
      delta({ messageCount: 4, changes: [{ index: 3, message: m(3) }] }), asked, 'discard'],
    ['change without a turn id', prev, delta({ changes: [{ index: 0, message: { id: 'm0' } }] }), asked, 'discard'],
    ['a reply that is not an object', prev, [1, 2], asked, 'discard'],
  ];
  for (const [name, p, reply, a, want] of cases) {
    const r = applyFrame(p, reply, a);
    if (want === 'discard') {
      assert.deepEqual(r, { ok: false }, name);
    } else {
      assert.equal(r.ok, true, name);
      assert.deepEqual(texts(r), want, name);
      assert.equal('changes' in r.view || 'baseSeq' in r.view, false, name);
    }
  }
});

test('sync frames: the view carries the new header and its stream position', () => {
  const r = applyFrame(prev, delta({ status: 'idle', eventSeq: 5 }), asked);
  assert.equal(r.view.status, 'idle');
  assert.equal(r.view.eventSeq, 5);
  assert.equal(r.view.streamId, 'S');
  assert.equal(r.view.syncMode, 'delta');
  // The held view is not changed in place.
  const grow = applyFrame(prev, delta({ messageCount: 3, changes: [{ index: 2, message: m(2) }] }), asked);
  assert.equal(grow.view.messages.length, 3);
  assert.equal(prev.messages.length, 2);
});

test('sync frames: a reply of another provider, archive state or thread is refused', () => {
  const sentence = '会话不属于当前项目或已不可用';
  const cases = [
    [snap({ providerId: 'other' }), asked],
    [snap({ archived: true }), asked],
    [snap(), { ...asked, archived: true }],
    [snap({ id: 'other' }), asked],
    [{ ...head, providerId: 'other', messages: [] }, {}],
  ];
  for (const [reply, a] of cases) assert.deepEqual(applyFrame(prev, reply, a), { ok: false, error: sentence });
  assert.equal(applyFrame(prev, snap({ providerId: 'x' }), { ...asked, providerId: 'x' }).ok, true);
});
