// The open thread: its header, the page of messages, the approvals and
// questions waiting in it, and the composer.
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { Message, prepareMessages } from './messages.jsx';
import { Composer, PendingCard, ThreadMenu } from './future.jsx';
import { Progress } from './banners.jsx';
import { folderName, projectName, rows, statusBadge, threadTitle } from './format.js';

export function StatusBadge({ status }) {
  const b = statusBadge(status);
  if (!b) return null;
  return <span class={`badge badge-${b.tone}`}>{b.tone === 'running' && <span class="pulse" />}{b.label}</span>;
}

function projectOf(store, cwd) {
  return rows(store.projects.value, 'projects').find((p) => p && p.cwd === cwd) || null;
}

function messageKey(m, i) {
  return `${m.turnId || ''}/${m.id || i}`;
}

// Keeps the view at the newest message while the reader is at the bottom;
// a reader who scrolled up stays where they are when the thread refreshes.
function useStickToBottom(ref, thread) {
  const atBottom = useRef(true);
  const lastId = useRef('');
  // What grows at the bottom: new messages, the newest one's text, the
  // waiting requests; opening a folded item above changes none of these.
  const list = thread ? rows(thread.messages, 'messages') : [];
  const last = list.length ? list[list.length - 1] : null;
  const tail = thread ? [thread.id, list.length, last && last.id, last && String(last.text || '').length,
    rows(thread.pending, 'pending').length, thread.status].join('|') : '';
  // Before the frame is painted: the first frame of a thread already shows its newest messages.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !thread) return;
    const switched = lastId.current !== thread.id;
    lastId.current = thread.id;
    if (switched) atBottom.current = true;
    if (atBottom.current) el.scrollTop = el.scrollHeight;
  }, [tail]);
  const onScroll = (e) => {
    const el = e.currentTarget;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  };
  return [onScroll, atBottom];
}

// The first frame of an opened thread draws only the newest messages that
// fill the view, by a low estimate of their heights (no layout is read);
// the rest of the window is drawn once that frame has been painted, above
// what is shown, keeping the reader at the bottom (or where they are).
const LEAST_PX = { user: 60, assistant: 36, tool: 36 };
const LINE_PX = 20;

export function fillCount(list, height) {
  if (!(height > 0)) return list.length;
  let sum = 0;
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i] || {};
    const base = LEAST_PX[m.role] || LEAST_PX.tool;
    const lines = m.role === 'assistant' && typeof m.text === 'string' ? m.text.split('\n').length - 1 : 0;
    sum += base + Math.min(lines, 40) * LINE_PX;
    if (sum >= height) return Math.min(list.length, list.length - i + 1);
  }
  return list.length;
}

// The page's idle time after the next frame has been painted.
function afterPaint(fn) {
  const w = typeof window === 'undefined' ? null : window;
  if (!w || typeof w.requestAnimationFrame !== 'function') {
    const t = setTimeout(fn, 0);
    return () => clearTimeout(t);
  }
  let idle = null;
  let timer = null;
  const frame = w.requestAnimationFrame(() => {
    if (typeof w.requestIdleCallback === 'function') idle = w.requestIdleCallback(fn, { timeout: 200 });
    else timer = w.setTimeout(fn, 0);
  });
  return () => {
    w.cancelAnimationFrame(frame);
    if (idle !== null) w.cancelIdleCallback(idle);
    if (timer !== null) w.clearTimeout(timer);
  };
}

function useRestAfterFirstFrame(scroller, atBottom, threadId) {
  const [whole, setWhole] = useState('');
  const before = useRef(null);
  const done = !!threadId && whole === threadId;
  useLayoutEffect(() => {
    if (!threadId) {
      if (whole) setWhole('');
      return undefined;
    }
    if (done) return undefined;
    return afterPaint(() => {
      before.current = scroller.current ? scroller.current.scrollHeight : null;
      setWhole(threadId);
    });
  }, [threadId, done]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!done || !el || before.current === null) return;
    if (atBottom.current) el.scrollTop = el.scrollHeight;
    else el.scrollTop += el.scrollHeight - before.current;
    before.current = null;
  }, [done]);
  return done;
}

// A long thread opens on its newest messages; older ones are drawn on
// request, a page at a time, keeping the reader's place.
export const FIRST_SHOWN = 80;
export const MORE_SHOWN = 200;

function useShownWindow(scroller, threadId) {
  const [shown, setShown] = useState({ id: threadId, count: FIRST_SHOWN });
  const before = useRef(null);
  const count = shown.id === threadId ? shown.count : FIRST_SHOWN;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && before.current !== null) el.scrollTop += el.scrollHeight - before.current;
    before.current = null;
  }, [count]);
  const more = () => {
    const el = scroller.current;
    before.current = el ? el.scrollHeight : null;
    setShown({ id: threadId, count: count + MORE_SHOWN });
  };
  return [count, more];
}

// The drawn messages, made again only when the list or its window
// changed: a refresh with no changes leaves every message as it was.
function MessageList({ all, first, store, actions }) {
  return useMemo(() => {
    const messages = all.slice(first);
    prepareMessages(messages, store);
    return messages.map((m, i) => <Message m={m} store={store} actions={actions} key={messageKey(m, first + i)} />);
  }, [all, first]);
}

export function ThreadView({ store, actions }) {
  const thread = store.thread.value;
  const scroller = useRef(null);
  const [onScroll, atBottom] = useStickToBottom(scroller, thread);
  const [shownCount, showMore] = useShownWindow(scroller, thread ? thread.id : '');
  const whole = useRestAfterFirstFrame(scroller, atBottom, thread ? thread.id : '');
  const phone = store.phone.value;
  if (!thread) {
    return (
      <section class="thread thread-empty">
        <Progress store={store} inline />
        <div class="empty-state">
          <Icon name="spark" size={28} />
          <p>{store.loading.value ? '正在读取会话…' : '选择一个会话查看 Codex 的工作'}</p>
        </div>
      </section>
    );
  }
  const all = rows(thread.messages, 'messages');
  const hidden = Math.max(0, all.length - shownCount);
  const shown = hidden > 0 ? all.slice(hidden) : all;
  // The view: the window less about 150 px of the thread's head and composer.
  const height = typeof window === 'undefined' ? 0 : window.innerHeight - 150;
  const first = whole ? hidden : all.length - fillCount(shown, height);
  const pending = rows(thread.pending, 'pending');
  const project = projectOf(store, thread.cwd);
  const where = project ? projectName(project) : folderName(thread.cwd);
  return (
    <section class="thread" data-open-thread={thread.id} data-status={thread.status || ''}>
      <header class="thread-head">
        {phone && (
          <button type="button" class="icon-button" aria-label="返回会话列表" title="返回"
            onClick={() => actions.closeThread()}><Icon name="back" /></button>
        )}
        <div class="thread-title">
          <h2 title={threadTitle(thread)}>{threadTitle(thread)}</h2>
          <div class="thread-meta">
            <span title={thread.cwd}>{where}</span>
            {thread.model && <span>{thread.model}</span>}
            {thread.archived && <span class="badge">已归档</span>}
            <StatusBadge status={thread.status} />
          </div>
        </div>
        <ThreadMenu />
      </header>
      <Progress store={store} />
      <div class="thread-scroll" ref={scroller} onScroll={onScroll}>
        <div class="thread-body">
          {thread.nextCursor && <div class="older-note">更早的消息没有显示在这里</div>}
          {thread.reason && <div class="reason-note">{thread.reason}</div>}
          {hidden > 0 && (
            <button type="button" class="older-more" data-action="show-older" onClick={showMore}>
              显示更早的 {Math.min(hidden, MORE_SHOWN)} 条消息（还有 {hidden} 条）
            </button>
          )}
          {all.length === 0 && <div class="empty-state small"><p>这个会话还没有消息</p></div>}
          <MessageList all={all} first={first} store={store} actions={actions} />
          {thread.status === 'running' && (
            <div class="working" data-working><span class="pulse" />Codex 正在工作…</div>
          )}
          {pending.map((p) => <PendingCard item={p} key={p.id} />)}
        </div>
      </div>
      <Composer thread={thread} />
    </section>
  );
}
