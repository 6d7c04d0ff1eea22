// One message of a thread view: user text, assistant Markdown, command
// outputs and file changes folded, summaries of long messages whose full
// text is read on demand through the message's detail token.
import { useMemo, useState } from 'preact/hooks';
import DOMPurify from 'dompurify';
import { keptMarkdown, prepareMarkdown, renderMarkdown } from './markdown.js';
import { detailKey } from '../store.js';
import { Icon } from './icons.jsx';
import { changeLabel, clockTime, diffLines, duration, itemKind, kindLabel, relativePath, rows } from './format.js';

export function detailOf(store, id, turnId) {
  const d = store.details.value;
  if (!d || !id) return null;
  const key = detailKey(id, turnId);
  if (typeof d.get === 'function') return d.get(key) || null;
  return d[key] || null;
}

// keep: the message's own key, under which its rendered text is kept.
export function Markdown({ text, keep }) {
  const html = useMemo(() => (keep ? keptMarkdown(keep, text, DOMPurify) : renderMarkdown(text, DOMPurify)),
    [text, keep]);
  return <div class="markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}

// Whether the message is a summary whose long fields were left out.
function leftOut(m) {
  return m.partial === true && typeof m.detailToken === 'string' && m.detailToken !== '';
}

function DetailState({ detail }) {
  if (!detail) return null;
  if (detail.loading) return <div class="detail-state muted">正在读取完整内容…</div>;
  if (detail.error) return <div class="detail-state detail-error" data-error={detail.error}>{detail.error}</div>;
  return null;
}

function ExpandButton({ open, onClick, label }) {
  return (
    <button type="button" class="fold-button" data-action="expand" aria-expanded={open ? 'true' : 'false'} onClick={onClick}>
      <Icon name={open ? 'down' : 'chevron'} size={14} />
      <span>{label || (open ? '收起' : '展开')}</span>
    </button>
  );
}

function useFold(store, actions, m) {
  const [open, setOpen] = useState(false);
  const detail = detailOf(store, m.id, m.turnId);
  const toggle = () => {
    const next = !open;
    setOpen(next);
    if (next && leftOut(m) && (!detail || detail.error)) actions.readDetail(m.id, m.turnId);
  };
  return { open, toggle, detail };
}

function SummaryNote() {
  return <span class="summary-note" title="这条消息较长，这里只显示摘要">摘要</span>;
}

// The text a user or assistant message shows: its full text once read.
function shownText(m, store) {
  const detail = leftOut(m) ? detailOf(store, m.id, m.turnId) : null;
  const full = detail && typeof detail.text === 'string' && !detail.loading && !detail.error ? detail.text : null;
  return { detail, full, text: full ?? (typeof m.text === 'string' ? m.text : '') };
}

const markdownKey = (m) => `md:${detailKey(m.id, m.turnId)}`;

// Renders the Markdown of the assistant messages about to be drawn in one
// pass of the sanitiser; their Markdown elements then find it kept.
export function prepareMessages(list, store) {
  const items = [];
  for (const m of list) {
    if (m && m.role === 'assistant' && m.id) items.push({ key: markdownKey(m), text: shownText(m, store).text });
  }
  prepareMarkdown(items, DOMPurify);
}

function TextMessage({ m, store, actions }) {
  const partial = leftOut(m);
  const { detail, full, text } = shownText(m, store);
  const assistant = m.role === 'assistant';
  const body = assistant ? <Markdown text={text} keep={m.id ? markdownKey(m) : ''} /> : <div class="plain-text">{text}</div>;
  return (
    <div class={`bubble ${assistant ? 'bubble-assistant' : 'bubble-user'}`}>
      {full !== null ? <div data-detail={m.id}>{body}</div> : body}
      {partial && full === null && (
        <div class="summary-bar">
          <SummaryNote />
          <button type="button" class="fold-button" data-action="expand"
            onClick={() => actions.readDetail(m.id, m.turnId)} disabled={!!(detail && detail.loading)}>
            <Icon name="down" size={14} /><span>显示全文</span>
          </button>
        </div>
      )}
      <DetailState detail={detail} />
    </div>
  );
}

function outputOf(m, detail) {
  if (detail && typeof detail.text === 'string' && !detail.loading && !detail.error) {
    const text = detail.text;
    const first = text.indexOf('\n');
    // A command's text starts with the command line, shown in the head.
    const command = m.command || (m.partial ? m.text : '');
    if (command && text.slice(0, first < 0 ? text.length : first) === command) return first < 0 ? '' : text.slice(first + 1);
    return text;
  }
  return typeof m.output === 'string' ? m.output : null;
}

function CommandItem({ m, store, actions }) {
  const { open, toggle, detail } = useFold(store, actions, m);
  const command = m.command || m.text || '';
  const output = outputOf(m, detail);
  const code = typeof m.exitCode === 'number' ? m.exitCode : null;
  const running = m.status === 'inProgress' || m.status === 'running';
  const fromDetail = detail && typeof detail.text === 'string' && !detail.loading && !detail.error;
  return (
    <div class="tool-card" data-item-kind="command">
      <div class="tool-head">
        <Icon name="terminal" size={16} />
        <code class="tool-command" title={command}>{command.split('\n')[0]}</code>
        {running && <span class="badge badge-running">运行中</span>}
        {code !== null && code !== 0 && <span class="badge badge-failed">退出码 {code}</span>}
        {code === 0 && <span class="tool-ok" title="退出码 0"><Icon name="check" size={14} /></span>}
        {typeof m.durationMs === 'number' && m.durationMs > 0 && <span class="muted small">{duration(m.durationMs)}</span>}
        <ExpandButton open={open} onClick={toggle} label={open ? '收起输出' : '查看输出'} />
      </div>
      {open && (
        <div class="tool-body">
          {leftOut(m) && !fromDetail && <div class="muted small">输出较长，正在按需读取。</div>}
          <DetailState detail={detail} />
          {output !== null && (
            <pre class="tool-output" {...(fromDetail ? { 'data-detail': m.id } : {})}>{output || '（没有输出）'}</pre>
          )}
          {m.outputTruncated && <div class="muted small">输出过长，执行电脑只保留了开头部分。</div>}
        </div>
      )}
    </div>
  );
}

function changesOf(m, detail) {
  if (detail && detail.message && Array.isArray(detail.message.changes)) return detail.message.changes;
  return rows(m.changes, 'changes');
}

function DiffItem({ m, store, actions }) {
  const { open, toggle, detail } = useFold(store, actions, m);
  const changes = changesOf(m, detail);
  const fromDetail = detail && !detail.loading && !detail.error && (detail.message || typeof detail.text === 'string');
  const cwd = store.thread.value ? store.thread.value.cwd : '';
  const short = (p) => relativePath(p, cwd);
  const paths = changes.length ? changes.map((c) => c.path) : String(m.text || '').split('\n').filter(Boolean);
  const count = paths.length;
  return (
    <div class="tool-card" data-item-kind="diff">
      <div class="tool-head">
        <Icon name="file" size={16} />
        <span class="tool-title">{count > 1 ? `修改了 ${count} 个文件` : '修改了文件'}</span>
        {m.status === 'failed' && <span class="badge badge-failed">失败</span>}
        <ExpandButton open={open} onClick={toggle} label={open ? '收起改动' : '查看改动'} />
      </div>
      <ul class="change-list">
        {changes.length > 0
          ? changes.map((c, i) => (
            <li key={i}><span class={`change-kind change-${c.kind}`}>{changeLabel(c.kind)}</span>
              <span class="change-path" title={c.path}>{short(c.path)}{c.movePath ? ` → ${short(c.movePath)}` : ''}</span></li>
          ))
          : paths.map((p, i) => <li key={i}><span class="change-path">{p}</span></li>)}
      </ul>
      {open && (
        <div class="tool-body" {...(fromDetail ? { 'data-detail': m.id } : {})}>
          <DetailState detail={detail} />
          {changes.map((c, i) => (
            <div class="diff" key={i}>
              <div class="diff-file" title={c.path}>{short(c.path)}</div>
              <pre class="diff-body">{diffLines(c.diff, c.kind).map((l, j) => (
                <span class={`diff-line diff-${l.kind}`} key={j}>{l.line || ' '}{'\n'}</span>
              ))}</pre>
            </div>
          ))}
          {!changes.length && fromDetail && typeof detail.text === 'string' && <pre class="tool-output">{detail.text}</pre>}
          {!changes.length && !fromDetail && !(detail && detail.loading) && <div class="muted small">没有可显示的改动内容。</div>}
        </div>
      )}
    </div>
  );
}

function ToolItem({ m, store, actions }) {
  const { open, toggle, detail } = useFold(store, actions, m);
  const text = typeof m.text === 'string' ? m.text : '';
  const long = text.length > 160 || text.includes('\n') || leftOut(m);
  const full = detail && typeof detail.text === 'string' && !detail.loading && !detail.error ? detail.text : null;
  const icon = m.kind === 'webSearch' ? 'search' : m.kind === 'plan' ? 'spark' : 'tool';
  return (
    <div class="tool-line" data-item-kind="tool">
      <div class="tool-head">
        <Icon name={icon} size={16} />
        <span class="tool-kind">{kindLabel(m.kind)}</span>
        <span class="tool-text">{text.split('\n')[0]}</span>
        {long && <ExpandButton open={open} onClick={toggle} />}
      </div>
      {open && (
        <div class="tool-body">
          <DetailState detail={detail} />
          {m.kind === 'plan' ? <Markdown text={full ?? text} />
            : <pre class="tool-output" {...(full !== null ? { 'data-detail': m.id } : {})}>{full ?? text}</pre>}
        </div>
      )}
    </div>
  );
}

function SystemItem({ m }) {
  return (
    <div class="system-note">
      <Icon name="alert" size={16} />
      <span>{m.text || '本轮任务未能完成'}</span>
    </div>
  );
}

export function Message({ m, store, actions }) {
  const kind = itemKind(m);
  const role = typeof m.role === 'string' && m.role ? m.role : 'tool';
  let body;
  if (role === 'user' || role === 'assistant') body = <TextMessage m={m} store={store} actions={actions} />;
  else if (kind === 'command') body = <CommandItem m={m} store={store} actions={actions} />;
  else if (kind === 'diff') body = <DiffItem m={m} store={store} actions={actions} />;
  else if (kind === 'system') body = <SystemItem m={m} />;
  else body = <ToolItem m={m} store={store} actions={actions} />;
  return (
    <article class={`message message-${role}`} data-message={m.id} data-role={role}
      {...(m.partial ? { 'data-partial': 'true' } : {})}>
      {m.pinnedPreview && <div class="pinned-note">较早的消息</div>}
      {body}
      {role === 'user' && m.createdAt > 0 && <div class="message-time">{clockTime(m.createdAt)}</div>}
    </article>
  );
}
