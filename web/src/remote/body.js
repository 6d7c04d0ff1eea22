// Request bodies as segments, so that attachment base64 goes out from its
// own string without a whole-request copy.
import { TEXT, TransportError, isBase64Text } from './rules.js';

const encoder = new TextEncoder();

// Segments of {text, ascii}; the joined text is the UTF-8 JSON body.
export function bodySegments(op, params, lowPriority, upload) {
  const head = { op };
  const p = params || {};
  const withFiles = upload && (op === 'send' || op === 'steer') && Array.isArray(p.attachments) && p.attachments.length > 0;
  if (!withFiles) {
    const body = lowPriority ? { op, params: p, lowPriority: true } : { op, params: p };
    return { segments: [{ text: JSON.stringify(body), ascii: false }], attachmentChars: 0 };
  }
  const rest = { ...p };
  delete rest.attachments;
  const open = JSON.stringify({ ...head, params: rest });
  // '{"op":..,"params":{...}}' -> reopen params to append the attachments.
  const cut = open.length - 2;
  const segs = [{ text: open.slice(0, cut) + (Object.keys(rest).length ? ',' : '') + '"attachments":[', ascii: false }];
  let chars = 0;
  p.attachments.forEach((a, i) => {
    const { data, ...fields } = a || {};
    if (!isBase64Text(data)) throw new TransportError(TEXT.badAttachment);
    const f = JSON.stringify(fields);
    segs.push({ text: (i ? ',' : '') + f.slice(0, -1) + (f.length > 2 ? ',' : '') + '"data":"', ascii: false });
    segs.push({ text: data, ascii: true });
    segs.push({ text: '"}', ascii: false });
    chars += data.length;
  });
  segs.push({ text: ']}' + (lowPriority ? ',"lowPriority":true}' : '}'), ascii: false });
  return { segments: segs, attachmentChars: chars };
}

export function segmentsSize(segments) {
  let n = 0;
  for (const s of segments) n += s.ascii ? s.text.length : encoder.encode(s.text).length;
  return n;
}

// Cuts the segments into pieces of at most `size` bytes; counts the
// attachment characters each piece carried.
export class PieceSource {
  constructor(segments, size) {
    this.segments = segments;
    this.size = size;
    this.index = 0;
    this.offset = 0;
    this.pending = null; // encoded bytes of a non-ASCII segment
  }

  done() { return this.index >= this.segments.length; }

  next() {
    const out = new Uint8Array(this.size);
    let n = 0;
    let ascii = 0;
    while (n < this.size && this.index < this.segments.length) {
      const seg = this.segments[this.index];
      if (seg.ascii) {
        const take = Math.min(this.size - n, seg.text.length - this.offset);
        const bytes = encoder.encode(seg.text.slice(this.offset, this.offset + take));
        out.set(bytes, n);
        n += take;
        ascii += take;
        this.offset += take;
        if (this.offset >= seg.text.length) { this.index++; this.offset = 0; }
      } else {
        if (!this.pending) this.pending = encoder.encode(seg.text);
        const take = Math.min(this.size - n, this.pending.length - this.offset);
        out.set(this.pending.subarray(this.offset, this.offset + take), n);
        n += take;
        this.offset += take;
        if (this.offset >= this.pending.length) { this.index++; this.offset = 0; this.pending = null; }
      }
    }
    return { bytes: out.subarray(0, n), attachmentChars: ascii };
  }
}
