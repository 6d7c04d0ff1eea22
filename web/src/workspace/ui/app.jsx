// The screens: sign-in, the choice of PC, and the workspace with its
// navigation column and the open thread; one pane at a time at phone width.
import { ErrorBanner, NoticeLines, Progress } from './banners.jsx';
import { ChooseTarget, SignIn } from './signin.jsx';
import { FooterEntries, ProjectList, Sidebar, StatusLine, TargetChooser } from './sidebar.jsx';
import { ThreadView } from './thread.jsx';
import { Icon } from './icons.jsx';
import { folderName, projectName, rows } from './format.js';
import { screenOf } from './ready.js';

function PhoneProjects({ store, actions }) {
  const cwd = store.cwd.value;
  const project = rows(store.projects.value, 'projects').find((p) => p && p.cwd === cwd);
  return (
    <div class="phone-pane">
      <header class="phone-head">
        {cwd ? (
          <button type="button" class="icon-button" aria-label="返回项目列表" onClick={() => actions.closeProject()}>
            <Icon name="back" />
          </button>
        ) : <span class="brand-mark" aria-hidden="true">岚</span>}
        <h1>{cwd ? (project ? projectName(project) : folderName(cwd)) : '岚帆'}</h1>
      </header>
      {!cwd && <TargetChooser store={store} actions={actions} />}
      {!cwd && <StatusLine store={store} />}
      <div class="phone-scroll"><ProjectList store={store} actions={actions} only={!!cwd} /></div>
      <FooterEntries store={store} />
    </div>
  );
}

// The settings and devices pages come with a later version; should the
// application open one, it says so and leads back to the chats.
function LaterPage({ store, actions }) {
  const name = store.page.value === 'devices' ? '设备' : '设置';
  return (
    <section class="thread thread-empty" data-page={store.page.value}>
      <div class="empty-state">
        <Icon name={store.page.value === 'devices' ? 'monitor' : 'gear'} size={28} />
        <p>{name}页面将在后续版本提供</p>
        <button type="button" class="button" onClick={() => actions.setPage('chats')}>返回会话</button>
      </div>
    </section>
  );
}

function Workspace({ store, actions }) {
  if (store.page.value === 'settings' || store.page.value === 'devices') {
    return (
      <div class={`layout ${store.phone.value ? 'layout-phone' : 'layout-wide'}`}>
        {!store.phone.value && <Sidebar store={store} actions={actions} />}
        <main class="main"><LaterPage store={store} actions={actions} /></main>
      </div>
    );
  }
  const phone = store.phone.value;
  if (phone) {
    const open = !!store.thread.value || !!store.chatOpen.value;
    return (
      <div class="layout layout-phone">
        <div class="top-lines">
          <ErrorBanner store={store} actions={actions} />
          <NoticeLines store={store} />
        </div>
        {open ? <ThreadView store={store} actions={actions} /> : (
          <>
            <Progress store={store} />
            <PhoneProjects store={store} actions={actions} />
          </>
        )}
      </div>
    );
  }
  return (
    <div class="layout layout-wide">
      <Sidebar store={store} actions={actions} />
      <main class="main">
        <div class="top-lines">
          <ErrorBanner store={store} actions={actions} />
          <NoticeLines store={store} />
        </div>
        <ThreadView store={store} actions={actions} />
      </main>
    </div>
  );
}

export function App({ store, actions }) {
  const screen = screenOf(store);
  if (screen === 'signin') return <SignIn store={store} actions={actions} />;
  if (screen === 'targets') return <ChooseTarget store={store} actions={actions} />;
  return <Workspace store={store} actions={actions} />;
}
