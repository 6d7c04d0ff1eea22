import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failureKind, messageOf, legacyOf, LEGACY_NOTICE, LEGACY_ACCESS_LINE } from '../src/workspace/failures.js';

test('failure texts that name a lost grant or login stop the retry', () => {
  const cases = [
    ['当前设备或项目没有此操作权限', 'dropProject'],
    ['会话不属于当前项目或已不可用', 'dropProject'],
    ['无效的智能体来源', 'dropProject'],
    ['远程访问权限已撤销', 'dropProject'],
    ['登录已失效，请重新登录', 'signOut'],
    // Codex's own sign-in on the PC is not this account's.
    ['Codex 原生登录已失效，请在执行电脑重新登录 Codex', 'retry'],
    ['读取超时，请检查连接后重试', 'retry'],
    ['连接中断，请核对后重试', 'retry'],
    ['', 'retry'],
  ];
  for (const [text, kind] of cases) {
    assert.equal(failureKind(text), kind, text);
    assert.equal(failureKind(new Error(text)), kind, 'as an error: ' + text);
  }
});

test('a thrown value gives its sentence, anything else a fallback', () => {
  assert.equal(messageOf(new Error('目标已切换')), '目标已切换');
  assert.equal(messageOf('请先连接执行电脑'), '请先连接执行电脑');
  assert.equal(messageOf(undefined, 'x'), 'x');
  assert.equal(messageOf({ message: 3 }, 'x'), 'x');
});

test('an older background is recognised by its status and named in the exact texts', () => {
  assert.equal(legacyOf({ legacyBackground: true }), true);
  assert.equal(legacyOf({ legacyBackground: 'yes' }), false);
  assert.equal(legacyOf(null), false);
  assert.equal(LEGACY_NOTICE, ' 仍在使用旧版后台，双端操作可能不可用。请在任务和远程访问结束后，从托盘退出后台，再打开新版岚帆。 ');
  assert.equal(LEGACY_ACCESS_LINE, '旧版后台仍在运行，请重启岚帆后核对远程访问');
});
