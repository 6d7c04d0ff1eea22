// The screens: sign-in, the choice of PC, and the workspace with its
// navigation column and the open thread; one pane at a time at phone width.
import { ErrorBanner, NoticeLines, Progress } from './banners.jsx';
import { ChooseTarget, SignIn } from './signin.jsx';
import { FooterEntries, ProjectList, Sidebar, StatusLine, TargetChooser } from './sidebar.jsx';
import { ThreadView } from './thread.jsx';
import { Icon } from './icons.jsx';
import { folderName, projectName, rows } from './format.js';

// Which screen the store asks for.
export function screenOf(store) {
  if (store.target.value) return 'workspace';
  if (!store.desktop.value && !store.account.value) return 'signin';
  return 'targets';
}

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

function Workspace({ store, actions }) {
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
