// The application's roads to its peers: the desktop binding, the control
// service and the target PC, with generation counters that drop a result
// whose scope (account, target, thread) changed while it was on its way.
//
// Exports:
//   TEXT: the wrappers' sentences
//   createGenerations() -> {bump(scope), value(scope), guard(...scopes) -> () => bool}
//     bumping a scope also bumps the scopes below it (account > target > thread)
//   createCalls({store, desktop, remote, gens}) ->
//     {desktopCall(op, params), controlCall(op, params, transfer),
//      deviceCall(op, params, transfer), pushCall(op, params, installation)}
//   staleError(), isStale(err): a dropped result (not shown to the user)

export const TEXT = Object.freeze({
  notDesktop: '请回到 Windows 执行电脑操作',
  noTarget: '请先连接执行电脑',
  targetSwitched: '目标已切换',
  noTransport: '连接组件未加载，请刷新页面',
});

const SCOPES = ['account', 'target', 'thread'];

export function createGenerations() {
  const n = { account: 0, target: 0, thread: 0 };
  return {
    bump(scope) {
      for (let i = SCOPES.indexOf(scope); i >= 0 && i < SCOPES.length; i++) n[SCOPES[i]]++;
    },
    value: (scope) => n[scope],
    guard(...scopes) {
      const at = scopes.map((s) => n[s]);
      return () => scopes.every((s, i) => n[s] === at[i]);
    },
  };
}

export class CallError extends Error {
  constructor(text, { stale = false } = {}) {
    super(text);
    this.stale = stale;
  }
}

export const staleError = () => new CallError(TEXT.targetSwitched, { stale: true });
export const isStale = (err) => !!(err && err.stale === true);

export function createCalls({ store, desktop, remote, gens }) {
  async function desktopCall(op, params = {}) {
    if (!desktop) throw new CallError(TEXT.notDesktop);
    return desktop.call(op, params);
  }

  async function controlCall(op, params = {}, transfer) {
    if (!remote) throw new CallError(TEXT.noTransport);
    return remote.call(op, params, transfer);
  }

  async function deviceCall(op, params = {}, transfer) {
    const target = store.target.value;
    if (!target) throw new CallError(TEXT.noTarget);
    const current = gens.guard('target');
    const p = { ...params, providerId: 'codex' };
    const still = () => current() && store.target.value === target;
    let result;
    try {
      if (target === 'local') {
        if (!desktop) throw new CallError(TEXT.notDesktop);
        result = await desktop.call(op, p);
      } else {
        if (!remote) throw new CallError(TEXT.noTransport);
        // Never send to a PC other than the chosen one: a link left from
        // an earlier choice is not this target.
        const linked = remote.connected;
        if (linked && linked !== target) throw staleError();
        result = await remote.call(op, p, transfer);
      }
    } catch (err) {
      if (!still()) throw staleError();
      throw err;
    }
    if (!still()) throw staleError();
    return result;
  }

  function pushCall(op, params = {}, installation = '') {
    return controlCall(op, { push: { installation, ...params } });
  }

  return { desktopCall, controlCall, deviceCall, pushCall };
}
