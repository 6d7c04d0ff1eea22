// Reading a long field that a thread view left out, chunk by chunk through
// its token ("threadItem").
//
// Exports:
//   readItem({ call, params, token, expect?, transfer? }) -> Promise<object>
//     call(op, params, transfer): the device operation;
//     params: {cwd, projectId, threadId, archived} of the open thread;
//     token: the item's view token (a message's detailToken or the controlsToken);
//     expect: the summary of a message whose detail is read: the detail must keep
//       its id, turn id and role and carry a text;
//     transfer: passed to each call (readSignal, onProgress).
//     Throws Error with one of the sentences below.
//   ITEM_TEXT: { tooLarge, badChunk, noToken, changed }.
//   CHUNK_TEXT_LIMIT, ITEM_LIMIT: the limits in characters of base64 text and decoded bytes.

export const ITEM_TEXT = Object.freeze({
  tooLarge: '会话详情过大，请在执行电脑查看',
  badChunk: '会话详情分段无效',
  noToken: '此记录需要重新同步',
  changed: '记录已更新，请重新加载',
});

export const CHUNK_TEXT_LIMIT = 128 * 1024;
export const ITEM_LIMIT = 80 * 1024 * 1024;

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

function decodeChunk(text) {
  if (typeof text !== 'string' || text.length > CHUNK_TEXT_LIMIT || text.length % 4 !== 0 || !BASE64.test(text)) {
    throw new Error(ITEM_TEXT.badChunk);
  }
  const raw = atob(text);
  if (raw.length < 1) throw new Error(ITEM_TEXT.badChunk);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// The chunks are cut at byte offsets, so a character may straddle two of them:
// the text is decoded only once all bytes are in.
function joinText(parts, size) {
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(all);
  } catch {
    throw new Error(ITEM_TEXT.badChunk);
  }
}

function sameMessage(detail, expect) {
  return detail !== null && typeof detail === 'object' && !Array.isArray(detail) &&
    detail.id === expect.id && detail.turnId === expect.turnId && detail.role === expect.role &&
    typeof detail.text === 'string';
}

export async function readItem({ call, params, token, expect, transfer = {} }) {
  if (typeof token !== 'string' || token === '') throw new Error(ITEM_TEXT.noToken);
  const parts = [];
  let offset = 0;
  for (;;) {
    const reply = await call('threadItem', { ...params, token, offset }, transfer);
    if (reply === null || typeof reply !== 'object') throw new Error(ITEM_TEXT.badChunk);
    const bytes = decodeChunk(reply.chunk);
    offset += bytes.length;
    if (offset > ITEM_LIMIT) throw new Error(ITEM_TEXT.tooLarge);
    parts.push(bytes);
    if (reply.nextOffset === undefined || reply.nextOffset === null) break;
  }
  const text = joinText(parts, offset);
  let item;
  try { item = JSON.parse(text); } catch { throw new Error(ITEM_TEXT.badChunk); }
  if (expect) {
    if (!sameMessage(item, expect)) throw new Error(ITEM_TEXT.changed);
  } else if (item === null || typeof item !== 'object' || Array.isArray(item)) {
    throw new Error(ITEM_TEXT.badChunk);
  }
  return item;
}
