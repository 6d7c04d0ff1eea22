// The calm lines above the content: the last error, notices, the legacy
// background's warning, the offline state and a read's progress.
import { Icon } from './icons.jsx';
import { byteSize } from './format.js';

export const LEGACY_NOTICE = ' 仍在使用旧版后台，双端操作可能不可用。请在任务和远程访问结束后，从托盘退出后台，再打开新版岚帆。 ';

export function ErrorBanner({ store, actions }) {
  const text = store.error.value;
  if (!text) return null;
  return (
    <div class="banner banner-error" role="alert" data-error={text}>
      <Icon name="alert" size={16} />
      <span class="banner-text">{text}</span>
      <button type="button" class="icon-button quiet" title="关闭" aria-label="关闭"
        onClick={() => actions.dismissError()}><Icon name="close" size={16} /></button>
    </div>
  );
}

export function NoticeLines({ store }) {
  const lines = [];
  const status = store.status.value;
  if (store.desktop.value && status && status.legacyBackground) lines.push(LEGACY_NOTICE);
  if (store.notice.value) lines.push(store.notice.value);
  if (store.offline.value) lines.push('网络已断开，恢复连接后会自动刷新。');
  if (!lines.length) return null;
  return (
    <div class="notices">
      {lines.map((text) => (
        <div class="banner banner-info" role="status" data-notice key={text}>
          <Icon name="info" size={16} />
          <span class="banner-text">{text}</span>
        </div>
      ))}
    </div>
  );
}

// A thin bar while something loads; a read's received bytes and its slow
// mark when the read reports them.
export function Progress({ store, inline = false }) {
  const p = store.progress.value;
  const loading = store.loading.value || store.busy.value || store.requestBusy.value;
  if (!p && !loading) return null;
  const bytes = p && typeof p.bytes === 'number' && p.bytes > 0 ? `已接收 ${byteSize(p.bytes)}` : '';
  const slow = p && p.slow;
  return (
    <div class={`progress${inline ? ' progress-inline' : ''}${slow ? ' progress-slow' : ''}`}
      data-progress={slow ? 'slow' : 'loading'} role="status" aria-live="polite">
      <div class="progress-bar"><span /></div>
      {(bytes || slow) && (
        <div class="progress-text">
          {slow ? '网络较慢，仍在读取' : '正在读取'}{bytes ? ` · ${bytes}` : ''}
        </div>
      )}
    </div>
  );
}
