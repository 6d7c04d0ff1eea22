// The navigation column: the target PC, the projects with their threads,
// the archived switch, and the entries of the inbox, settings and devices.
import { Icon } from './icons.jsx';
import { StatusBadge } from './thread.jsx';
import { LATER, groupThreads, relativeTime, rows, threadTitle } from './format.js';

function deviceName(d) {
  return (d && (d.name || d.label || d.hostname)) || (d && d.id) || '';
}

export function TargetChooser({ store, actions, wide = false }) {
  const target = store.target.value;
  const devices = rows(store.devices.value, 'devices').filter((d) => d && typeof d.id === 'string');
  const desktop = store.desktop.value;
  const status = store.status.value;
  const choose = (id) => { if (id !== target) actions.chooseTarget(id); };
  return (
    <div class={`targets${wide ? ' targets-wide' : ''}`} role="group" aria-label="执行电脑">
      {desktop && (
        <button type="button" class="target" data-target="local" aria-pressed={target === 'local' ? 'true' : 'false'}
          onClick={() => choose('local')}>
          <Icon name="monitor" size={16} />
          <span class="target-name">本机</span>
          <span class={`dot ${status && target === 'local' ? (status.ready ? 'dot-on' : 'dot-warn') : 'dot-on'}`}
            title={status && !status.ready && status.reason ? status.reason : '在线'} />
        </button>
      )}
      {devices.map((d) => (
        <button type="button" class="target" data-target={d.id} key={d.id}
          aria-pressed={target === d.id ? 'true' : 'false'} onClick={() => choose(d.id)}>
          <Icon name="monitor" size={16} />
          <span class="target-name" title={deviceName(d)}>{deviceName(d)}</span>
          <span class={`dot ${d.online ? 'dot-on' : 'dot-off'}`} title={d.online ? '在线' : '离线'} />
          {wide && <span class="muted small">{d.online ? '在线' : '离线'}</span>}
        </button>
      ))}
      {!desktop && devices.length === 0 && <div class="muted small target-empty">还没有登记的电脑</div>}
      {store.account.value && !wide && (
        <button type="button" class="icon-button quiet" title="刷新设备列表" aria-label="刷新设备列表"
          onClick={() => actions.refreshDevices()}><Icon name="refresh" size={16} /></button>
      )}
    </div>
  );
}

// The status line of the chosen PC: whether Codex is ready there.
export function StatusLine({ store }) {
  const s = store.status.value;
  if (!s) return null;
  const version = typeof s.version === 'string' ? s.version.split(' (')[0] : '';
  const text = s.ready ? `Codex 已就绪${version ? ` · ${version}` : ''}` : (s.reason || 'Codex 尚未就绪');
  return (
    <details class="status-line" id="zarn-status" data-ready={s.ready ? 'true' : 'false'}>
      <summary title={s.ready ? s.version : s.reason}>
        <span class={`dot ${s.ready ? 'dot-on' : 'dot-warn'}`} /><span class="status-text">{text}</span>
      </summary>
      <pre class="status-raw">{JSON.stringify(s, null, 2)}</pre>
    </details>
  );
}

function ThreadItem({ t, store, actions }) {
  const open = store.thread.value && store.thread.value.id === t.id;
  return (
    <li>
      <button type="button" class={`thread-item${open ? ' is-open' : ''}`} data-thread={t.id} data-status={t.status || ''}
        aria-current={open ? 'true' : undefined} onClick={() => actions.openThread(t.id)}>
        <span class="thread-item-title" title={threadTitle(t)}>{threadTitle(t)}</span>
        <span class="thread-item-meta">
          <StatusBadge status={t.status} />
          <span class="muted small">{relativeTime(t.updatedAt)}</span>
        </span>
      </button>
    </li>
  );
}

function ThreadRows({ g, store, actions }) {
  return (
    <ul class="thread-list">
      {g.threads.length === 0 && (
        <li class="muted small list-empty">{store.archived.value ? '没有已归档的会话' : '还没有会话'}</li>
      )}
      {g.threads.map((t) => <ThreadItem t={t} store={store} actions={actions} key={t.id} />)}
    </ul>
  );
}

function ProjectGroup({ g, store, actions, open }) {
  const failed = rows(store.failedProjects.value, 'ids');
  const broken = g.project && g.project.projectId && failed.includes(g.project.projectId);
  const active = g.threads.filter((t) => t.status === 'running' || t.status === 'approval' || t.status === 'question').length;
  return (
    <li class={`project${open ? ' is-open' : ''}`}>
      <button type="button" class="project-item" data-project={g.cwd} aria-expanded={open ? 'true' : 'false'}
        onClick={() => (open ? actions.closeProject() : actions.openProject(g.cwd))} title={g.cwd}>
        <Icon name={open ? 'down' : 'chevron'} size={14} />
        <Icon name="folder" size={16} />
        <span class="project-name">{g.name}</span>
        {broken && <span class="badge badge-failed" title="这个项目暂时无法读取">读取失败</span>}
        {!open && active > 0 && <span class="count" title="进行中的会话">{active}</span>}
      </button>
      {open && <ThreadRows g={g} store={store} actions={actions} />}
    </li>
  );
}

// All projects, the open one showing its threads; with `only`, just the
// threads of the open project (the phone's second pane).
export function ProjectList({ store, actions, only = false }) {
  const cwd = store.cwd.value;
  let groups = groupThreads(rows(store.projects.value, 'projects'), rows(store.threads.value, 'threads'));
  if (only) groups = groups.filter((g) => g.cwd === cwd);
  const archived = store.archived.value;
  return (
    <nav class="projects" aria-label="项目">
      <div class="section-head">
        <span>{archived ? '已归档的会话' : only ? '会话' : '项目'}</span>
        <span class="section-tools">
          <button type="button" class="icon-button quiet" data-action="create" disabled title={`新会话：${LATER}`}
            aria-label="新会话"><Icon name="plus" size={16} /></button>
          <button type="button" class={`toggle${archived ? ' is-on' : ''}`} data-action="archived"
            aria-pressed={archived ? 'true' : 'false'} onClick={() => actions.showArchived(!archived)}>
            <Icon name="archive" size={14} /><span>已归档</span>
          </button>
        </span>
      </div>
      {groups.length === 0 && (
        <div class="muted small list-empty">
          <p>{store.loading.value ? '正在读取项目…' : '还没有项目'}</p>
          {store.desktop.value && !store.loading.value && (
            <button type="button" class="button" data-action="add-project" disabled title={`添加项目：${LATER}`}>
              <Icon name="folder" size={16} /><span>添加项目</span>
            </button>
          )}
        </div>
      )}
      {only ? (
        <ThreadRows g={groups[0] || { threads: [] }} store={store} actions={actions} />
      ) : (
        <ul class="project-list">
          {groups.map((g) => <ProjectGroup g={g} store={store} actions={actions} open={g.cwd === cwd} key={g.cwd} />)}
        </ul>
      )}
    </nav>
  );
}

export function FooterEntries({ store }) {
  const notices = rows(store.notices.value, 'notices');
  const unread = notices.filter((n) => n && n.read === false).length;
  return (
    <div class="side-foot">
      <button type="button" class="side-entry" data-action="inbox" disabled title={`通知：${LATER}`}>
        <Icon name="bell" size={16} /><span>通知</span>
        {unread > 0 && <span class="count">{unread}</span>}
      </button>
      <button type="button" class="side-entry" data-action="devices" data-page="devices" disabled title={`设备：${LATER}`}>
        <Icon name="monitor" size={16} /><span>设备</span>
      </button>
      <button type="button" class="side-entry" data-action="settings" data-page="settings" disabled title={`设置：${LATER}`}>
        <Icon name="gear" size={16} /><span>设置</span>
      </button>
    </div>
  );
}

export function Sidebar({ store, actions }) {
  const account = store.account.value;
  const legacy = store.desktop.value && store.status.value && store.status.value.legacyBackground;
  return (
    <aside class="sidebar">
      <div class="brand">
        <span class="brand-mark" aria-hidden="true">岚</span>
        <span class="brand-name">岚帆</span>
        {account && <span class="muted small brand-account" title={account.email}>{account.email}</span>}
      </div>
      <TargetChooser store={store} actions={actions} />
      <StatusLine store={store} />
      {legacy && <div class="remote-line">旧版后台仍在运行，请重启岚帆后核对远程访问</div>}
      <ProjectList store={store} actions={actions} />
      <FooterEntries store={store} />
    </aside>
  );
}
