// Presentational helpers of the screens: labels, times, sizes and the
// grouping of threads under their projects. Pure: no DOM at load.

export const LATER = '将在后续版本提供';

const statusLabels = {
  running: '运行中',
  approval: '待批准',
  question: '待回答',
  failed: '失败',
  stopped: '已停止',
  completed: '已完成',
  unknown: '状态未知',
  idle: '空闲',
};

// The badge of a thread status; idle and finished threads carry none.
export function statusBadge(status) {
  const s = typeof status === 'string' ? status : '';
  if (s === 'running' || s === 'approval' || s === 'question' || s === 'failed' || s === 'stopped') {
    return { tone: s, label: statusLabels[s] };
  }
  return null;
}

export function statusLabel(status) {
  return statusLabels[status] || (status ? String(status) : statusLabels.idle);
}

export function isActive(status) {
  return status === 'running' || status === 'approval' || status === 'question';
}

// Rows of a reply that is a list, or a list under `key`.
export function rows(value, key) {
  if (Array.isArray(value)) return value;
  if (value && typeof value === 'object' && Array.isArray(value[key])) return value[key];
  return [];
}

export function folderName(cwd) {
  const parts = String(cwd || '').split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(cwd || '');
}

// A path inside the project folder without the folder itself.
export function relativePath(path, cwd) {
  const p = String(path || '');
  const base = String(cwd || '').replace(/[\\/]+$/, '');
  if (base && (p.startsWith(`${base}/`) || p.startsWith(`${base}\\`))) return p.slice(base.length + 1);
  return p;
}

export function projectName(p) {
  return (p && typeof p.name === 'string' && p.name.trim()) || folderName(p && p.cwd);
}

export function threadTitle(t) {
  const title = t && typeof t.title === 'string' ? t.title.trim() : '';
  return title || '未命名会话';
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "刚刚", "5 分钟前", "3 小时前", "昨天 14:05", "12月3日" or "2025年12月3日".
export function relativeTime(ms, now = Date.now()) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '';
  const diff = now - ms;
  if (diff < 60_000) return '刚刚';
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  const d = new Date(ms);
  const n = new Date(now);
  if (diff < 86_400_000 && sameDay(d, n)) return `${Math.floor(diff / 3_600_000)} 小时前`;
  const y = new Date(now - 86_400_000);
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  if (sameDay(d, y)) return `昨天 ${hm}`;
  if (d.getFullYear() === n.getFullYear()) return `${d.getMonth() + 1}月${d.getDate()}日`;
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`;
}

export function clockTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '';
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export function byteSize(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function duration(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '';
  if (ms < 1000) return `${Math.round(ms)} 毫秒`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(ms < 10_000 ? 1 : 0)} 秒`;
  return `${Math.floor(ms / 60_000)} 分 ${Math.round((ms % 60_000) / 1000)} 秒`;
}

// Projects in their listed order, each with its threads (newest first);
// threads of folders that are not listed follow as groups of their own.
export function groupThreads(projects, threads) {
  const groups = [];
  const byCwd = new Map();
  for (const p of projects) {
    if (!p || typeof p.cwd !== 'string' || byCwd.has(p.cwd)) continue;
    const g = { cwd: p.cwd, name: projectName(p), project: p, threads: [] };
    byCwd.set(p.cwd, g);
    groups.push(g);
  }
  for (const t of threads) {
    if (!t || typeof t.id !== 'string') continue;
    const cwd = typeof t.cwd === 'string' ? t.cwd : '';
    let g = byCwd.get(cwd);
    if (!g) {
      g = { cwd, name: folderName(cwd) || '其他会话', project: null, threads: [] };
      byCwd.set(cwd, g);
      groups.push(g);
    }
    g.threads.push(t);
  }
  const updated = (t) => (typeof t.updatedAt === 'number' ? t.updatedAt : 0);
  for (const g of groups) g.threads.sort((a, b) => updated(b) - updated(a));
  return groups;
}

// The lines of a change's diff, each with its kind for colouring. An added
// or deleted file may come as its plain content rather than a unified diff.
export function diffLines(diff, change = 'update') {
  const text = typeof diff === 'string' ? diff.replace(/\n$/, '') : '';
  if (!text) return [];
  const unified = /^(@@|\+\+\+|---|diff )/m.test(text);
  if (!unified && (change === 'add' || change === 'delete')) {
    const kind = change === 'add' ? 'add' : 'del';
    return text.split('\n').map((line) => ({ kind, line }));
  }
  return text.split('\n').map((line) => {
    let kind = 'ctx';
    if (line.startsWith('+++') || line.startsWith('---')) kind = 'file';
    else if (line.startsWith('@@')) kind = 'hunk';
    else if (line.startsWith('+')) kind = 'add';
    else if (line.startsWith('-')) kind = 'del';
    return { kind, line };
  });
}

const changeLabels = { add: '新增', update: '修改', delete: '删除' };
export function changeLabel(kind) {
  return changeLabels[kind] || kind || '修改';
}

const kindLabels = {
  commandExecution: '命令',
  fileChange: '文件修改',
  plan: '计划',
  webSearch: '网页搜索',
  mcpToolCall: '工具调用',
  dynamicToolCall: '工具调用',
  collabAgentToolCall: '协作代理',
};
export function kindLabel(kind) {
  return kindLabels[kind] || '工具';
}

// The kind attribute a message item carries in the page.
export function itemKind(m) {
  if (!m) return 'other';
  if (m.kind === 'commandExecution') return 'command';
  if (m.kind === 'fileChange') return 'diff';
  if (m.role === 'tool') return 'tool';
  return m.role === 'system' ? 'system' : 'other';
}
