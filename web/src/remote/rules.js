// The transport's fixed rules: classes, limits, texts, the service origin.
export const PIECE = 12000;
export const LOW_BUFFER = 32768;
export const SLOTS = [12, 9, 7, 5, 1];
export const WATERMARK = [128, 96, 64, 48, 32].map((k) => k * 1024);
export const IN_FLIGHT_LIMIT = [32, 28, 28, 28, 28];
export const REQUEST_LIMIT = 76 << 20;
export const QUEUED_LIMIT = [80 << 20, 78 << 20, 78 << 20, 78 << 20, 78 << 20];
export const REPLY_LIMIT = 80 << 20;
export const RECEIVING_LIMIT = 96 << 20;
export const LARGE = 128 * 1024;
export const PUMP_PIECES = 8;
export const PUMP_MS = 8;
export const PUMP_RETRY_MS = 12;
export const UPLOAD_RESTART = 240000;

export const READS = new Set(['thread', 'threadItem', 'resolveNotice', 'attachment', 'threads',
  'projects', 'notices', 'models', 'voiceStatus', 'status', 'git']);
export const CONTROLS = new Set(['decide', 'stop', 'receipt', 'endVisit', 'previewStop', 'speech.cancel']);

export const TEXT = Object.freeze({
  notConnected: '请先连接电脑',
  tooMany: '请求过多，请稍后重试',
  tooLarge: '请求过大',
  badPiece: '分片无效',
  replyTooLarge: '消息过大',
  readTimeout: '读取超时，请检查连接后重试',
  unverified: '结果待核实，请勿重复执行',
  sendTimeout: '传输超时',
  readCancelled: '已取消读取',
  uploadCancelled: '已取消上传',
  interrupted: '连接中断，请核对后重试',
  closed: '连接已断开，已提交的操作请先核实',
  badAttachment: '附件编码无效',
  needHttps: '需要 HTTPS 控制服务',
  originOnly: '地址只应包含协议、主机与端口',
  cancelled: '连接已取消',
  identityChanged: '登录已变化，请重新核对',
  sameOrigin: '请在控制服务同源的网页登录',
  unavailable: '服务暂不可用',
  receiptInvalid: '注销核实凭据无效',
  deleteServer: '注销服务地址与当前登录不符',
  noDevice: '缺少设备标识',
  noWebRTC: '当前系统未提供 WebRTC 连接能力',
  waitRecovery: '连接中断，请等待恢复',
  badNegotiation: '协商标识无效',
  channelTimeout: '数据通道连接超时，请检查网络及 TURN 配置',
  channelError: '无法打开数据通道',
  channelClosed: '数据通道已关闭',
  phaseTimeout: '连接超时，请检查网络',
  candidatesTooLarge: '协商数据过大',
  candidateOrder: '协商候选顺序无效',
  candidateInvalid: '协商候选无效',
  saveLogin: '无法安全保存登录凭据，请解锁设备并检查可用存储后重新登录',
  desktopFailed: '桌面组件加载失败，请重新打开岚帆',
});

// Priority class 0 (first) to 4 (last).
export function classOf(op, params, lowPriority) {
  if (CONTROLS.has(op)) return 0;
  const read = READS.has(op);
  const p = params || {};
  if ((read && lowPriority) || (op === 'thread' && p.preview)) return 4;
  if (op === 'threads' || op === 'models' || op === 'voiceStatus') return 3;
  if (op === 'attachment' || op === 'git' || op === 'threadItem' || (op === 'thread' && p.cursor)) return 2;
  if (Array.isArray(p.attachments) && p.attachments.length > 0) return 2;
  return 1;
}

// Reply deadline in ms, queueing included.
export function deadlineOf(op, params) {
  const p = params || {};
  if (op === 'resolveNotice' || (op === 'thread' && !p.cursor)) return 15000;
  if (op === 'threadItem' || op === 'thread') return 30000;
  return 90000;
}

export class TransportError extends Error {
  constructor(message, status) {
    super(message);
    if (status !== undefined) this.status = status;
  }
}

const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);

// The origin of a control service, or a thrown ready sentence.
export function serviceOrigin(text) {
  let u;
  try { u = new URL(String(text)); } catch { throw new TransportError(TEXT.needHttps); }
  if (!(u.protocol === 'https:' || (u.protocol === 'http:' && LOOPBACK.has(u.hostname)))) {
    throw new TransportError(TEXT.needHttps);
  }
  if (u.username || u.password || u.search || u.hash || u.pathname !== '/' ||
      String(text).includes('?') || String(text).includes('#')) {
    throw new TransportError(TEXT.originOnly);
  }
  return u.origin;
}

export function hexId(random = crypto) {
  const b = random.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// The engine's own base64 where it has one: a reply of many pieces is
// decoded in a fraction of the time of atob and a copy loop.
const nativeBase64 = typeof Uint8Array.fromBase64 === 'function' && typeof Uint8Array.prototype.toBase64 === 'function';

export function toBase64(bytes) {
  if (nativeBase64) return bytes.toBase64();
  let s = '';
  for (let i = 0; i < bytes.length; i += 4096) s += String.fromCharCode(...bytes.subarray(i, i + 4096));
  return btoa(s);
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// Strict decoding: anything but canonical base64 throws.
export function fromBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !BASE64.test(text)) throw new TransportError(TEXT.badPiece);
  if (nativeBase64) return Uint8Array.fromBase64(text);
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function isBase64Text(text) {
  return typeof text === 'string' && text.length % 4 === 0 && BASE64.test(text);
}
