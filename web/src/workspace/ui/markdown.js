// Assistant text is model output: it is rendered as Markdown and every
// result goes through the sanitiser before it can reach the DOM. The
// renderer itself already writes raw HTML as text and keeps only plain
// web and mail links, so a sanitiser that is missing or broken fails
// closed (escaped text), never open.
import { Marked } from 'marked';

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => escapes[c]);
}

// Links that may stay links: http(s), mail and in-page anchors.
const safeUrl = /^(?:https?:\/\/|mailto:|#)/i;
export function isSafeUrl(href) {
  if (typeof href !== 'string') return false;
  // Browsers ignore control characters and white space inside a scheme.
  const plain = href.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  return safeUrl.test(plain);
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    html({ text }) {
      return escapeHtml(text);
    },
    link({ href, title, tokens }) {
      const inner = this.parser.parseInline(tokens);
      if (!isSafeUrl(href)) return inner;
      const t = title ? ` title="${escapeHtml(title)}"` : '';
      return `<a href="${escapeHtml(href)}"${t} target="_blank" rel="noopener noreferrer">${inner}</a>`;
    },
    // Images are not fetched: a model's picture link could reach any
    // address. They are shown as a link to the picture instead.
    image({ href, text }) {
      const label = escapeHtml(text || href || '');
      if (!isSafeUrl(href)) return label;
      return `<a href="${escapeHtml(href)}" target="_blank" rel="noopener noreferrer">[图片] ${label}</a>`;
    },
  },
});

const purifyConfig = {
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'img', 'svg', 'math', 'iframe'],
  FORBID_ATTR: ['style'],
  ADD_ATTR: ['target'],
};

const prepared = new WeakSet();
function prepare(purify) {
  if (prepared.has(purify) || typeof purify.addHook !== 'function') return;
  prepared.add(purify);
  purify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
}

function plain(text) {
  return `<p>${escapeHtml(text).replace(/\n/g, '<br>')}</p>`;
}

// The HTML of the Markdown before sanitising (exported for tests).
export function markdownHtml(text) {
  return marked.parse(String(text ?? ''));
}

// Sanitised HTML of assistant Markdown. `purify` is a DOMPurify instance
// bound to a window; without a working one the text is escaped whole.
export function renderMarkdown(text, purify) {
  const source = String(text ?? '');
  if (!purify || !purify.isSupported || typeof purify.sanitize !== 'function') return plain(source);
  prepare(purify);
  let html;
  try {
    html = markdownHtml(source);
  } catch {
    return plain(source);
  }
  return String(purify.sanitize(html, purifyConfig));
}

// Sanitised HTML of several texts with one pass of the sanitiser: each
// text's Markdown sits in a wrapper of its own, and the sanitised wrappers
// give the texts back in order. Should the wrappers not come back one for
// one, each text is rendered on its own instead.
export function renderMarkdownBatch(texts, purify) {
  const list = texts.map((t) => String(t ?? ''));
  if (list.length < 2 || !purify || !purify.isSupported || typeof purify.sanitize !== 'function') {
    return list.map((t) => renderMarkdown(t, purify));
  }
  prepare(purify);
  let body;
  try {
    const html = list.map((t) => `<div>${markdownHtml(t)}</div>`).join('');
    body = purify.sanitize(html, { ...purifyConfig, RETURN_DOM: true });
  } catch {
    body = null;
  }
  const parts = body && body.childNodes ? [...body.childNodes] : [];
  if (parts.length !== list.length || !parts.every((n) => n.nodeName === 'DIV')) {
    return list.map((t) => renderMarkdown(t, purify));
  }
  return parts.map((n) => n.innerHTML);
}

// Rendered Markdown kept per message, so that a message drawn again (a
// refresh, a delta, the thread opened again) is not rendered again unless
// its text changed. Bounded: the oldest entries go first.
export const MARKDOWN_KEPT = 4000;
const kept = new Map(); // key -> {text, html}

function keep(key, text, html) {
  kept.delete(key);
  kept.set(key, { text, html });
  while (kept.size > MARKDOWN_KEPT) kept.delete(kept.keys().next().value);
}

export function keptMarkdown(key, text, purify) {
  const source = String(text ?? '');
  const hit = kept.get(key);
  if (hit && hit.text === source) return hit.html;
  const html = renderMarkdown(source, purify);
  keep(key, source, html);
  return html;
}

// Renders, in one batch, the texts of items ({key, text}) not yet kept.
export function prepareMarkdown(items, purify) {
  const missing = [];
  const seen = new Set();
  for (const { key, text } of items) {
    const source = String(text ?? '');
    const hit = kept.get(key);
    if ((hit && hit.text === source) || seen.has(key)) continue;
    seen.add(key);
    missing.push({ key, source });
  }
  if (!missing.length) return;
  const html = renderMarkdownBatch(missing.map((m) => m.source), purify);
  missing.forEach((m, i) => keep(m.key, m.source, html[i]));
}

// The renderer and the sanitiser are slow on their first uses (code and
// patterns not yet compiled); one sample through both while the page
// waits for its first list makes the first thread open as fast as later ones.
const SAMPLE = '# 标题\n\n**粗体** _斜体_ `代码` ~~删除~~\n\n- 一\n- 二\n\n1. 甲\n2. 乙\n\n' +
  '```js\nconst a = 1;\n```\n\n| 列 | 值 |\n|---|---|\n| a | 1 |\n\n> 引用\n\n[链接](https://example.com) 行末\n换行';
export function warmMarkdown(purify) {
  try { renderMarkdown(SAMPLE, purify); } catch { /* only a warm-up */ }
}
