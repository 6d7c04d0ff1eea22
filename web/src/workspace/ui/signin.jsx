// Sign-in to the control service: the server and e-mail address, then the
// code that was sent; and the choice of the PC to work on.
import { useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { TargetChooser } from './sidebar.jsx';
import { ErrorBanner, Progress } from './banners.jsx';

function defaultServer(store) {
  const s = store.signIn.value;
  if (s && s.server) return s.server;
  const a = store.account.value;
  if (a && a.server) return a.server;
  return typeof location !== 'undefined' && /^https?:$/.test(location.protocol) ? location.origin : '';
}

export function SignIn({ store, actions }) {
  const state = store.signIn.value || { step: 'email', server: '', email: '', sending: false };
  const [server, setServer] = useState(() => defaultServer(store));
  const [email, setEmail] = useState(state.email || '');
  const [code, setCode] = useState('');
  const codeStep = state.step === 'code';
  const sending = !!state.sending;
  const submit = (e) => {
    e.preventDefault();
    if (sending) return;
    if (codeStep) actions.login(code.trim());
    else actions.requestCode(server.trim(), email.trim());
  };
  const again = () => { store.signIn.value = { ...state, step: 'email', sending: false }; setCode(''); };
  return (
    <main class="center-page">
      <form class="card signin" data-view="signin" onSubmit={submit} noValidate>
        <div class="brand brand-large">
          <span class="brand-mark" aria-hidden="true">岚</span>
          <span class="brand-name">岚帆</span>
        </div>
        <h1>登录</h1>
        <p class="muted">登录后可以在这里查看并跟进你电脑上的 Codex 会话。</p>
        <ErrorBanner store={store} actions={actions} />
        <label class="field">
          <span>服务器</span>
          <input name="server" type="url" inputMode="url" autoComplete="url" placeholder="https://" value={server}
            readOnly={codeStep} onInput={(e) => setServer(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>邮箱</span>
          <input name="email" type="email" autoComplete="email" placeholder="name@example.com" value={email}
            readOnly={codeStep} onInput={(e) => setEmail(e.currentTarget.value)} />
        </label>
        {codeStep && (
          <label class="field">
            <span>验证码</span>
            <input name="code" type="text" inputMode="numeric" autoComplete="one-time-code" value={code}
              onInput={(e) => setCode(e.currentTarget.value)} autoFocus />
            <span class="muted small">验证码已发送到 {state.email || email}</span>
          </label>
        )}
        <Progress store={store} inline />
        {codeStep ? (
          <div class="form-actions">
            <button type="button" class="button quiet" onClick={again} disabled={sending}>更换邮箱</button>
            <button type="submit" class="button primary" data-action="login" disabled={sending || !code.trim()}>
              {sending ? '正在登录…' : '登录'}
            </button>
          </div>
        ) : (
          <div class="form-actions">
            <button type="submit" class="button primary wide" data-action="request-code"
              disabled={sending || !server.trim() || !email.trim()}>
              {sending ? '正在发送…' : '发送验证码'}
            </button>
          </div>
        )}
      </form>
    </main>
  );
}

// Signed in but no PC chosen yet.
export function ChooseTarget({ store, actions }) {
  const account = store.account.value;
  return (
    <main class="center-page">
      <div class="card chooser" data-view="targets">
        <h1>选择执行电脑</h1>
        <p class="muted">Codex 会在你选择的电脑上工作。</p>
        {account && account.email && <p class="muted small">{account.email}</p>}
        <ErrorBanner store={store} actions={actions} />
        <TargetChooser store={store} actions={actions} wide />
        <Progress store={store} inline />
        <div class="form-actions">
          <button type="button" class="button quiet" onClick={() => actions.signOut()}>退出登录</button>
          <button type="button" class="button" onClick={() => actions.refreshDevices()}>
            <Icon name="refresh" size={16} /><span>刷新</span>
          </button>
        </div>
      </div>
    </main>
  );
}
