// Controls whose actions come in a later version: they take their place
// in the layout and stay disabled, each saying so in its title.
import { Icon } from './icons.jsx';
import { LATER } from './format.js';

export function Composer({ thread }) {
  const running = thread && (thread.status === 'running' || thread.canStop);
  return (
    <div class="composer" data-composer>
      <textarea name="draft" rows={2} disabled title={LATER}
        placeholder={`向 Codex 发送消息（${LATER}）`} />
      <div class="composer-bar">
        <button type="button" class="icon-button" data-action="attach" disabled title={LATER} aria-label="添加附件">
          <Icon name="clip" />
        </button>
        <span class="composer-hint">{running ? '任务进行中' : ''}</span>
        {running && (
          <button type="button" class="button" data-action="steer" disabled title={LATER}>追加指令</button>
        )}
        {running && (
          <button type="button" class="icon-button round" data-action="stop" disabled title={LATER} aria-label="停止">
            <Icon name="stop" />
          </button>
        )}
        <button type="button" class="icon-button round primary" data-action="send" disabled title={LATER} aria-label="发送">
          <Icon name="send" />
        </button>
      </div>
    </div>
  );
}

export function ThreadMenu() {
  return (
    <div class="thread-menu">
      <button type="button" class="icon-button" data-action="rename" disabled title={`重命名：${LATER}`} aria-label="重命名">
        <Icon name="pencil" />
      </button>
      <button type="button" class="icon-button" data-action="archive" disabled title={`归档：${LATER}`} aria-label="归档">
        <Icon name="archive" />
      </button>
      <button type="button" class="icon-button" data-action="thread-menu" disabled title={LATER} aria-label="更多操作">
        <Icon name="dots" />
      </button>
    </div>
  );
}

function Question({ q }) {
  const options = Array.isArray(q.options) ? q.options : [];
  const notes = Array.isArray(q.optionDescriptions) ? q.optionDescriptions : [];
  return (
    <div class="question" data-question={q.id}>
      {q.header && <div class="question-header">{q.header}</div>}
      <div class="question-text">{q.question}</div>
      {options.length > 0 && (
        <div class="question-options">
          {options.map((label, i) => (
            <button type="button" class="chip" disabled title={notes[i] || LATER} key={label}>{label}</button>
          ))}
        </div>
      )}
      {(q.isOther || options.length === 0) && (
        <input type="text" class="question-input" disabled title={LATER} placeholder="输入回答" />
      )}
    </div>
  );
}

// An approval or question of the open thread.
export function PendingCard({ item }) {
  const question = item.type === 'question';
  const questions = Array.isArray(item.questions) ? item.questions : [];
  return (
    <section class={`pending-card ${question ? 'is-question' : 'is-approval'}`} data-pending={item.id}
      data-pending-type={item.type || 'approval'}>
      <header>
        <span class={`badge badge-${question ? 'question' : 'approval'}`}>{question ? '待回答' : '待批准'}</span>
        <strong>{item.title || (question ? 'Codex 有问题需要你回答' : 'Codex 请求批准')}</strong>
      </header>
      {item.detail && <pre class="pending-detail">{item.detail}</pre>}
      {question && questions.map((q) => <Question q={q} key={q.id} />)}
      {item.submitting && <div class="muted">正在提交…</div>}
      <div class="pending-actions">
        {question ? (
          <button type="button" class="button primary" data-action="answer" disabled title={LATER}>提交回答</button>
        ) : (
          <>
            <button type="button" class="button primary" data-action="accept" disabled title={LATER}>批准</button>
            <button type="button" class="button" data-action="decline" disabled title={LATER}>拒绝</button>
            {item.canCancel && <button type="button" class="button quiet" data-action="cancel" disabled title={LATER}>取消任务</button>}
          </>
        )}
        <span class="muted small">{LATER}</span>
      </div>
    </section>
  );
}
