// Strict shapes of the frames a host may send on /v1/host. Every check
// returns null for a good frame or the reason it is refused: a key that is
// unknown, missing or spelt in another case, or a value of the wrong type.

const STATUSES = new Map([
  ['approval', 0],
  ['question', 0],
  ['running', 1],
  ['failed', 2],
  ['completed', 2],
]);
const MAX_EVENTS = 1024;
const KEY40 = /^[0-9a-f]{40}$/;
const EVENT_ID = /^[0-9A-Za-z_-]{16,128}$/;

const isInt = (v) => Number.isSafeInteger(v);
const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isText = (v) => typeof v === 'string';

// Keys exactly as listed: all of required, any of optional, nothing else.
function keys(obj, required, optional = []) {
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) return 'not an object';
  const allowed = new Set([...required, ...optional]);
  for (const k of Object.keys(obj)) {
    if (!allowed.has(k)) return `unknown key ${JSON.stringify(k)}`;
  }
  for (const k of required) {
    if (!(k in obj)) return `missing key ${JSON.stringify(k)}`;
  }
  return null;
}

function check(f) {
  return (
    keys(f, ['Type', 'ID', 'Login']) ??
    (KEY40.test(f.ID) ? null : 'ID is not 40 lower-case hex') ??
    (isText(f.Login) ? null : 'Login is not a text')
  );
}

function sessionDescription(text, type) {
  let d;
  try {
    d = JSON.parse(text);
  } catch {
    return 'SDP is not JSON text';
  }
  return (
    keys(d, ['type', 'sdp']) ??
    (d.type === type ? null : `SDP type is not ${type}`) ??
    (isText(d.sdp) && d.sdp.startsWith('v=') ? null : 'SDP has no session description')
  );
}

function timing(t) {
  const bad = keys(t, ['verifyMs', 'setupMs', 'gatherMs'], ['firstCandidateMs', 'firstRelayMs']);
  if (bad) return `Timing: ${bad}`;
  for (const [k, v] of Object.entries(t)) {
    if (!isCount(v)) return `Timing ${k} is not a whole number of ms`;
  }
  return null;
}

function answer(f, offer) {
  if (!offer) return 'answer for an offer that was never made';
  if ('Denied' in f) {
    return (
      keys(f, ['Type', 'ID', 'Denied']) ??
      (f.Denied === true ? null : 'Denied is not true') ??
      (offer.trickle ? null : 'a full offer is refused in silence, not with Denied')
    );
  }
  return (
    keys(f, ['Type', 'ID', 'SDP', 'Timing']) ??
    (isText(f.SDP) ? sessionDescription(f.SDP, 'answer') : 'SDP is not a text') ??
    timing(f.Timing)
  );
}

function iceCandidate(f, offer) {
  const bad = keys(f, ['Type', 'ID', 'Login', 'From', 'Candidate', 'Done', 'Elapsed']);
  if (bad) return bad;
  if (!offer || !offer.trickle) return 'candidate for no trickle offer';
  if (f.Login !== offer.login) return 'Login is not the offer\'s';
  if (!isCount(f.From)) return 'From is not a count';
  if (!isText(f.Candidate)) return 'Candidate is not a text';
  if (f.Candidate !== '' && !f.Candidate.startsWith('candidate:')) return 'Candidate is not a candidate line';
  if (f.Done !== (f.Candidate === '')) return 'Done is not true exactly with the empty candidate';
  if (!isCount(f.Elapsed)) return 'Elapsed is not a count';
  return null;
}

function rank(e) {
  return STATUSES.get(e.status);
}

// Report order: rank, newest first, then id in byte order.
function before(a, b) {
  if (rank(a) !== rank(b)) return rank(a) < rank(b);
  if (a.updatedAt !== b.updatedAt) return a.updatedAt > b.updatedAt;
  return Buffer.compare(Buffer.from(a.id), Buffer.from(b.id)) < 0;
}

function event(e) {
  const bad = keys(e, ['id', 'status', 'updatedAt'], ['projectId']);
  if (bad) return bad;
  if (!isText(e.id) || !EVENT_ID.test(e.id)) return `bad event id ${JSON.stringify(e.id)}`;
  if (!STATUSES.has(e.status)) return `bad status ${JSON.stringify(e.status)}`;
  if (!isInt(e.updatedAt)) return 'updatedAt is not an integer';
  if ('projectId' in e && !(isText(e.projectId) && KEY40.test(e.projectId))) return 'bad projectId';
  return null;
}

// mode: { delta, lastSeq } of the connection's heartbeats so far.
function heartbeat(f, mode) {
  const bad = keys(f, ['Type', 'Name', 'Items', 'Seq', 'Removed']);
  if (bad) return bad;
  if (!isText(f.Name)) return 'Name is not a text';
  if (!isCount(f.Seq)) return 'Seq is not a count';
  if (f.Items !== null && !Array.isArray(f.Items)) return 'Items is neither a list nor null';
  if (f.Removed !== null && !(Array.isArray(f.Removed) && f.Removed.every(isText))) {
    return 'Removed is neither a list of texts nor null';
  }
  const items = f.Items ?? [];
  if (items.length > MAX_EVENTS) return 'more than 1024 items';
  const seen = new Set();
  for (let i = 0; i < items.length; i++) {
    const why = event(items[i]);
    if (why) return `Items[${i}]: ${why}`;
    if (seen.has(items[i].id)) return `Items[${i}]: repeated id`;
    seen.add(items[i].id);
    if (i > 0 && !before(items[i - 1], items[i])) return `Items[${i}]: out of report order`;
  }
  if (mode.delta) {
    if (f.Seq !== mode.lastSeq + 1) return `Seq ${f.Seq} does not follow ${mode.lastSeq}`;
    if (Array.isArray(f.Items) && f.Items.length === 0) return 'empty Items list instead of null';
    if (Array.isArray(f.Removed) && f.Removed.length === 0) return 'empty Removed list instead of null';
  } else {
    if (f.Seq !== 0) return 'Seq is not 0 without delta';
    if (f.Items === null) return 'Items is null without delta';
    if (f.Removed !== null) return 'Removed is set without delta';
  }
  return null;
}

// The reason to refuse one text message from the host, or null.
// ctx: { offers: Map, mode: {delta, lastSeq} }.
export function refuseReason(text, ctx) {
  let f;
  try {
    f = JSON.parse(text);
  } catch {
    return { reason: 'not JSON' };
  }
  if (f === null || typeof f !== 'object' || Array.isArray(f)) return { reason: 'not an object' };
  const offer = isText(f.ID) ? ctx.offers.get(f.ID) : undefined;
  let why;
  switch (f.Type) {
    case 'check':
      why = check(f);
      break;
    case 'answer':
      why = keys(f, ['Type', 'ID'], ['SDP', 'Timing', 'Denied']) ?? answer(f, offer);
      break;
    case 'iceCandidate':
      why = iceCandidate(f, offer);
      break;
    case 'heartbeat':
      why = heartbeat(f, ctx.mode);
      break;
    default:
      why = `unknown Type ${JSON.stringify(f.Type)}`;
  }
  return why ? { reason: why } : { frame: f };
}
