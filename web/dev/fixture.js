// A store shaped like the application's, filled with realistic data, and
// actions that act on it locally: the screens can be looked at without a
// PC, a Codex or a control service behind them.
import { signal } from '@preact/signals';
import { detailKey } from '../src/workspace/store.js';

const HOUR = 3_600_000;
const MIN = 60_000;

export function createFixtureStore() {
  const fields = {
    target: '', account: null, devices: [], status: null, settings: null, projects: [], threads: [],
    thread: null, cwd: '', archived: false, notices: [], pending: [], draft: '', files: [], queue: [],
    page: 'chats', dialog: null, inboxOpen: false, gitOpen: false, chatOpen: false, phone: false,
    trayHidden: false, busy: false, requestBusy: false, loading: false, offline: false, live: false,
    preview: null, pins: [], voice: null, models: [], summary: null, threadLimit: 200,
    error: '', notice: '', progress: null, signIn: { step: 'email', server: '', email: '', sending: false },
    failedProjects: [], desktop: false, details: new Map(),
  };
  const store = {};
  for (const [k, v] of Object.entries(fields)) store[k] = signal(v);
  return store;
}

const WEB = '/home/lin/src/zarn-web';
const API = '/home/lin/src/notes-api';

export const projects = [
  { projectId: 'p-web', cwd: WEB, name: 'zarn-web', shared: true, git: true, preview: true },
  { projectId: 'p-api', cwd: API, name: 'notes-api', shared: true, git: false, preview: false },
];

function row(id, cwd, title, status, ago, extra = {}) {
  return { id, cwd, providerId: 'codex', title, status, updatedAt: Date.now() - ago, archived: false, turnId: `t-${id}`, ...extra };
}

export const threads = [
  row('th-login', WEB, '修复登录页在手机上的布局错位', 'approval', 2 * MIN),
  row('th-build', WEB, '给构建脚本加上增量缓存', 'running', 30 * 1000),
  row('th-copy', WEB, '统一错误提示的文案', 'completed', 3 * HOUR),
  row('th-icons', WEB, '', 'stopped', 26 * HOUR),
  row('th-search', API, '为笔记搜索接口加分页和索引', 'question', 8 * MIN),
  row('th-migrate', API, '数据库迁移失败的排查', 'failed', 5 * HOUR),
  row('th-readme', API, '更新 README 的部署说明', 'completed', 4 * 24 * HOUR),
];

export const archivedThreads = [
  row('th-old', WEB, '旧的样式整理', 'completed', 30 * 24 * HOUR, { archived: true }),
];

const T1 = 'turn-1';
const T2 = 'turn-2';

const assistantAnswer = `问题出在 \`LoginForm\` 的容器宽度：在 **360 px** 的屏幕上，固定的 \`min-width: 420px\` 让表单溢出了视口。

我做了这些修改：

1. 把容器改为 \`max-width: 420px; width: 100%\`；
2. 输入框在窄屏下改为单列排列；
3. 给提交按钮加上 \`flex-shrink: 0\`，避免文字被挤压。

| 宽度 | 修改前 | 修改后 |
| --- | --- | --- |
| 360 px | 横向滚动 | 正常 |
| 1280 px | 正常 | 正常 |

\`\`\`css
.login-form {
  width: 100%;
  max-width: 420px;
}
\`\`\`

详细的规则可以参考 [MDN 的 min-width 说明](https://developer.mozilla.org/zh-CN/docs/Web/CSS/min-width)。`;

const unsafeAnswer = `顺便检查了评论区的渲染：之前会把用户输入原样插入页面，例如 <script>alert('xss')</script>、<img src=x onerror="alert(1)"> 和 [看这里](javascript:alert(1)) 都会生效。现在改为先转义再显示。`;

const longAnswerHead = `## 构建时间的分析\n\n我逐个检查了构建步骤的耗时。最慢的是类型检查（约 41 秒）和图片压缩（约 23 秒）；这两步在源文件没有变化时也会完整重跑……`;
const longAnswerTail = `……所以建议先为图片压缩加上基于内容哈希的缓存，再把类型检查改为增量模式。两项合计预计可以把一次无改动的构建从 78 秒缩短到 12 秒左右。`;
export const longAnswerFull = `${longAnswerHead.replace(/……$/, '')}。\n\n${'- 步骤说明：读取配置、解析依赖、生成产物，并写出报告。\n'.repeat(40)}\n${longAnswerTail.replace(/^……/, '')}`;

const testOutput = ` RUN  v2.1.8 /home/lin/src/zarn-web

 ✓ src/login/form.test.ts (6 tests) 38ms
 ✓ src/login/layout.test.ts (4 tests) 21ms
 ✓ src/comments/render.test.ts (9 tests) 44ms

 Test Files  3 passed (3)
      Tests  19 passed (19)
   Duration  1.42s`;

export const buildLogFull = Array.from({ length: 400 }, (_, i) => `[build] step ${i + 1}/400: compiled src/module-${i}.ts`).join('\n');

const diff = `@@ -12,9 +12,10 @@ export function LoginForm() {
   return (
-    <form className="login-form" style={{ minWidth: 420 }}>
+    <form className="login-form">
       <Field name="email" label="邮箱" />
       <Field name="code" label="验证码" />
-      <button type="submit">登录</button>
+      <button type="submit" className="login-submit">
+        登录
+      </button>
     </form>
   );`;

export const openThread = {
  id: 'th-login', cwd: WEB, providerId: 'codex', title: '修复登录页在手机上的布局错位', status: 'approval',
  updatedAt: Date.now() - 2 * MIN, turnId: T2, model: 'gpt-5.5', archived: false,
  canWrite: true, canStop: true, canSteer: false, canRespond: true, viewVersion: 2,
  nextCursor: 'history-token',
  messages: [
    { id: 'u1', turnId: T1, role: 'user', kind: 'userMessage', createdAt: Date.now() - 40 * MIN, status: '',
      text: '登录页在手机上会横向溢出，表单右侧被截掉了。帮我看一下原因并修好，改完跑一下测试。' },
    { id: 'c1', turnId: T1, role: 'tool', kind: 'commandExecution', status: 'completed', createdAt: Date.now() - 39 * MIN,
      command: 'rg -n "min-width|minWidth" src/login', output: 'src/login/LoginForm.tsx:14:    <form className="login-form" style={{ minWidth: 420 }}>\nsrc/login/login.css:3:  min-width: 420px;',
      text: 'rg -n "min-width|minWidth" src/login', exitCode: 0, durationMs: 84 },
    { id: 'f1', turnId: T1, role: 'tool', kind: 'fileChange', status: 'completed', createdAt: Date.now() - 37 * MIN,
      text: 'update /home/lin/src/zarn-web/src/login/LoginForm.tsx\nupdate /home/lin/src/zarn-web/src/login/login.css',
      changes: [
        { path: `${WEB}/src/login/LoginForm.tsx`, kind: 'update', movePath: '', diff },
        { path: `${WEB}/src/login/login.css`, kind: 'update', movePath: '',
          diff: '@@ -1,5 +1,6 @@\n .login-form {\n-  min-width: 420px;\n+  width: 100%;\n+  max-width: 420px;\n   margin: 0 auto;\n }' },
      ] },
    { id: 'c2', turnId: T1, role: 'tool', kind: 'commandExecution', status: 'completed', createdAt: Date.now() - 36 * MIN,
      command: 'npx vitest run src/login src/comments', output: testOutput, text: 'npx vitest run src/login src/comments', exitCode: 0, durationMs: 1630 },
    { id: 'a1', turnId: T1, role: 'assistant', kind: 'agentMessage', status: '', createdAt: Date.now() - 35 * MIN, text: assistantAnswer },
    { id: 'a2', turnId: T1, role: 'assistant', kind: 'agentMessage', status: '', createdAt: Date.now() - 35 * MIN, text: unsafeAnswer },
    { id: 'u2', turnId: T2, role: 'user', kind: 'userMessage', createdAt: Date.now() - 6 * MIN, status: '',
      text: '再看看为什么构建这么慢，给个分析。' },
    { id: 'c3', turnId: T2, role: 'tool', kind: 'commandExecution', status: 'completed', createdAt: Date.now() - 5 * MIN,
      exitCode: 0, durationMs: 78_400, partial: true, detailToken: 'tok-c3', text: 'npm run build -- --profile' },
    { id: 'a3', turnId: T2, role: 'assistant', kind: 'agentMessage', status: '', createdAt: Date.now() - 4 * MIN,
      partial: true, detailToken: 'tok-a3', text: `${longAnswerHead}\n…\n${longAnswerTail}` },
    { id: 'c4', turnId: T2, role: 'tool', kind: 'commandExecution', status: 'failed', createdAt: Date.now() - 3 * MIN,
      command: 'npm run typecheck -- --incremental', output: "src/build/cache.ts(41,18): error TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.",
      text: 'npm run typecheck -- --incremental', exitCode: 2, durationMs: 5200 },
    { id: 'w1', turnId: T2, role: 'tool', kind: 'webSearch', status: 'completed', createdAt: Date.now() - 3 * MIN, text: '搜索 tsc incremental tsBuildInfoFile' },
  ],
  pending: [
    { id: 'ap1', turnId: T2, type: 'approval', title: 'Codex 请求运行命令', canAccept: true, canDecline: true, canCancel: true,
      detail: 'npm install --save-dev vite-plugin-image-cache\n在项目目录中安装一个开发依赖' },
  ],
};

export const questionThread = {
  id: 'th-search', cwd: API, providerId: 'codex', title: '为笔记搜索接口加分页和索引', status: 'question',
  updatedAt: Date.now() - 8 * MIN, turnId: 'q-turn', model: 'gpt-5.5', archived: false, viewVersion: 2,
  messages: [
    { id: 'qu1', turnId: 'q-turn', role: 'user', kind: 'userMessage', createdAt: Date.now() - 10 * MIN, status: '', text: '笔记搜索接口很慢，加上分页，并给 title 建索引。' },
    { id: 'qa1', turnId: 'q-turn', role: 'assistant', kind: 'agentMessage', createdAt: Date.now() - 9 * MIN, status: '', text: '我先看了现有的查询：`SELECT * FROM notes WHERE title LIKE ?` 没有任何限制。在动手之前需要确认分页方式。' },
  ],
  pending: [
    { id: 'qq1', turnId: 'q-turn', type: 'question', title: 'Codex 有问题需要你回答', detail: '',
      questions: [{ id: 'mode', header: '分页方式', question: '接口应该用哪种分页？', options: ['游标分页', '页码分页'], optionDescriptions: ['适合无限滚动', '适合跳页'], isOther: true }] },
  ],
};

const devices = [
  { id: 'dev-office', name: '办公室台式机', online: true },
  { id: 'dev-laptop', name: '家里的笔记本', online: false },
];

// The screens asked for by `screen`: 'workspace' (desktop window),
// 'remote' and 'question' (a browser signed in, on a registered PC, with a
// thread open), 'list' and 'threads' (no thread open), 'signin', 'targets'.
export function fillFixture(store, screen) {
  store.projects.value = projects;
  store.threads.value = threads;
  store.status.value = { ready: true, version: 'codex-cli 0.98.0', instanceId: 'i-6f2c', serverTime: Date.now(), reason: '' };
  store.notices.value = [{ id: 'n1', threadId: 'th-login', title: '修复登录页', text: '等待批准', status: 'approval', read: false }];
  if (screen === 'workspace') {
    store.desktop.value = true;
    store.target.value = 'local';
    store.cwd.value = WEB;
    store.thread.value = openThread;
  } else if (screen === 'remote' || screen === 'question') {
    store.account.value = { server: 'https://zarn.example.com', email: 'lin@example.com' };
    store.devices.value = devices;
    store.target.value = 'dev-office';
    store.cwd.value = screen === 'question' ? API : WEB;
    store.thread.value = screen === 'question' ? questionThread : openThread;
    store.live.value = true;
  } else if (screen === 'list' || screen === 'threads') {
    store.account.value = { server: 'https://zarn.example.com', email: 'lin@example.com' };
    store.devices.value = devices;
    store.target.value = 'dev-office';
    store.cwd.value = screen === 'threads' ? WEB : '';
  } else if (screen === 'targets') {
    store.account.value = { server: 'https://zarn.example.com', email: 'lin@example.com' };
    store.devices.value = devices;
    store.status.value = null;
  } else if (screen === 'signin') {
    store.status.value = null;
    store.signIn.value = { step: 'email', server: 'https://zarn.example.com', email: '', sending: false };
  } else if (screen === 'long') {
    store.desktop.value = true;
    store.target.value = 'local';
    store.cwd.value = WEB;
    store.thread.value = longThread(500);
  }
}

// A thread of n messages, turns of one question and one answer each.
function longThread(n) {
  const messages = [];
  for (let i = 0; i < n; i++) {
    const turnId = `turn-${Math.floor(i / 2)}`;
    messages.push(i % 2 === 0
      ? { id: `q${i}`, turnId, role: 'user', kind: 'userMessage', text: `第 ${i / 2 + 1} 个问题` }
      : { id: `a${i}`, turnId, role: 'assistant', kind: 'agentMessage', text: `回答 **${(i + 1) / 2}**` });
  }
  return { ...openThread, id: 'th-long', title: '很长的会话', status: 'completed', pending: [], messages };
}

// Actions that change the fixture store the way the application would.
export function fixtureActions(store, clock = { setTimeout: (fn, ms) => setTimeout(fn, ms) }) {
  const setDetail = (id, value, turnId) => {
    const next = new Map(store.details.value);
    next.set(detailKey(id, turnId), value);
    store.details.value = next;
  };
  const fullTexts = { a3: longAnswerFull, c3: `npm run build -- --profile\n${buildLogFull}` };
  const byId = { 'th-login': openThread, 'th-search': questionThread };
  return {
    requestCode: async (server, email) => { store.signIn.value = { step: 'code', server, email, sending: false }; },
    login: async () => { store.error.value = '验证码无效或已过期，请重新获取'; },
    signOut: async () => { store.account.value = null; store.target.value = ''; },
    chooseTarget: async (id) => { store.target.value = id; },
    refreshDevices: async () => {},
    openProject: async (cwd) => { store.cwd.value = cwd; },
    closeProject: async () => { store.cwd.value = ''; store.thread.value = null; },
    showArchived: async (on) => {
      store.archived.value = on;
      store.threads.value = on ? archivedThreads : threads;
    },
    openThread: async (id) => {
      const row = store.threads.value.find((t) => t.id === id);
      store.thread.value = byId[id] || { ...row, messages: [], pending: [], viewVersion: 2 };
    },
    closeThread: async () => { store.thread.value = null; },
    readDetail: async (id, turnId) => {
      setDetail(id, { text: '', loading: true, error: '' }, turnId);
      clock.setTimeout(() => {
        if (fullTexts[id]) setDetail(id, { text: fullTexts[id], loading: false, error: '' }, turnId);
        else setDetail(id, { text: '', loading: false, error: '此记录需要重新同步' }, turnId);
      }, 50);
    },
    setPage: async (name) => { store.page.value = name; },
    reload: async () => {},
    dismissError: () => { store.error.value = ''; },
  };
}
