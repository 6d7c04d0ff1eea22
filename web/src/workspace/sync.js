// Applying a thread reply to the view the page already holds.
//
// Exports:
//   applyFrame(prev, reply, asked) -> { ok: true, view } | { ok: false } | { ok: false, error }
//     prev:  the view last applied for the same thread (or null);
//     reply: the host's "thread" answer;
//     asked: the params that were sent ({threadId, archived, providerId?, streamId?, afterSeq?}).
//     { ok: false } means the frame does not fit what the page holds: read the thread again
//     in full. { ok: false, error } is a reply for another thread, provider or archive state.
//   FOREIGN_THREAD: the sentence of that error.
//   validMessage(m) -> bool: a message entry with an id and a turn id.

export const FOREIGN_THREAD = '会话不属于当前项目或已不可用';

const DISCARD = Object.freeze({ ok: false });

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmptyText = (v) => typeof v === 'string' && v !== '';

export function validMessage(m) {
  return isObject(m) && nonEmptyText(m.id) && nonEmptyText(m.turnId);
}

function foreign(reply, asked) {
  const provider = nonEmptyText(asked.providerId) ? asked.providerId : 'codex';
  if (reply.providerId !== undefined && reply.providerId !== provider) return true;
  if ((reply.archived === true) !== (asked.archived === true)) return true;
  return nonEmptyText(asked.threadId) && reply.id !== undefined && reply.id !== asked.threadId;
}

// The reply's own members without the delta's bookkeeping.
function header(reply) {
  const view = { ...reply };
  delete view.changes;
  delete view.baseSeq;
  return view;
}

function plainView(reply) {
  if ('changes' in reply || 'baseSeq' in reply) return DISCARD;
  const messages = reply.messages == null ? [] : reply.messages;
  if (!Array.isArray(messages) || !messages.every(isObject)) return DISCARD;
  return { ok: true, view: { ...reply, messages } };
}

function snapshot(reply) {
  const list = reply.messages;
  if (!Array.isArray(list) || list.length !== reply.messageCount || !list.every(validMessage)) return DISCARD;
  return { ok: true, view: { ...header(reply), messages: list } };
}

function delta(prev, reply, asked) {
  if (!prev || prev.streamId !== reply.streamId || asked.streamId !== reply.streamId) return DISCARD;
  if (reply.baseSeq !== asked.afterSeq || reply.baseSeq !== prev.eventSeq) return DISCARD;
  if (!Array.isArray(reply.changes) || 'messages' in reply) return DISCARD;
  const before = Array.isArray(prev.messages) ? prev.messages : [];
  const count = reply.messageCount;
  if (reply.eventSeq === prev.eventSeq) {
    if (reply.changes.length !== 0 || count !== before.length) return DISCARD;
    return { ok: true, view: { ...header(reply), messages: before } };
  }
  const messages = before.slice(0, count);
  const seen = new Set();
  for (const c of reply.changes) {
    if (!isObject(c) || !Number.isSafeInteger(c.index) || c.index < 0 || c.index >= count) return DISCARD;
    if (seen.has(c.index) || !validMessage(c.message)) return DISCARD;
    seen.add(c.index);
    messages[c.index] = c.message;
  }
  for (let i = before.length; i < count; i++) if (!seen.has(i)) return DISCARD;
  return { ok: true, view: { ...header(reply), messages } };
}

export function applyFrame(prev, reply, asked = {}) {
  if (!isObject(reply)) return DISCARD;
  if (foreign(reply, asked || {})) return { ok: false, error: FOREIGN_THREAD };
  const a = asked || {};
  if (reply.syncMode === undefined) return plainView(reply);
  if (!nonEmptyText(reply.streamId)) return DISCARD;
  if (!Number.isSafeInteger(reply.eventSeq) || reply.eventSeq < 1) return DISCARD;
  if (!Number.isSafeInteger(reply.messageCount) || reply.messageCount < 0) return DISCARD;
  if (prev && prev.streamId === reply.streamId && Number.isSafeInteger(prev.eventSeq) &&
      reply.eventSeq < prev.eventSeq) return DISCARD;
  if (reply.syncMode === 'snapshot') return snapshot(reply);
  if (reply.syncMode === 'delta') return delta(prev, reply, a);
  return DISCARD;
}
