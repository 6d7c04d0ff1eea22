// Which host and transport failures mean "stop and re-check" instead of
// "try again": a lost grant drops the project it names, a lost login signs
// the user out. Also the notices of an older background.
//
// Exports:
//   messageOf(err, fallback?) -> the ready sentence carried by a thrown value
//   failureKind(text) -> 'signOut' | 'dropProject' | 'retry'
//   LEGACY_NOTICE, LEGACY_ACCESS_LINE: texts shown while an older background runs
//   legacyOf(status) -> bool

export const LOGIN_LOST = ['登录已失效'];
export const GRANT_LOST = ['没有此操作权限', '会话不属于当前项目', '无效的智能体来源', '权限已撤'];

export const LEGACY_NOTICE = ' 仍在使用旧版后台，双端操作可能不可用。请在任务和远程访问结束后，从托盘退出后台，再打开新版岚帆。 ';
export const LEGACY_ACCESS_LINE = '旧版后台仍在运行，请重启岚帆后核对远程访问';
export const UNKNOWN_FAILURE = '操作失败，请稍后重试';

export function messageOf(err, fallback = UNKNOWN_FAILURE) {
  if (typeof err === 'string' && err) return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return fallback;
}

export function failureKind(text) {
  const t = typeof text === 'string' ? text : messageOf(text, '');
  // Codex's own sign-in on the PC lapsing is no reason to end this account's.
  if (LOGIN_LOST.some((p) => t.includes(p))) return t.includes('Codex') ? 'retry' : 'signOut';
  if (GRANT_LOST.some((p) => t.includes(p))) return 'dropProject';
  return 'retry';
}

export function legacyOf(status) {
  return !!(status && status.legacyBackground === true);
}
