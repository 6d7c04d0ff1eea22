import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffLines, groupThreads, relativePath, relativeTime, statusBadge } from '../src/workspace/ui/format.js';

test('threads fall under their projects, newest first, and unlisted folders get groups of their own', () => {
  const projects = [{ cwd: '/w/b', name: 'B' }, { cwd: '/w/a', name: '' }, { cwd: '/w/b', name: 'again' }];
  const threads = [
    { id: '1', cwd: '/w/a', updatedAt: 10 },
    { id: '2', cwd: '/w/a', updatedAt: 30 },
    { id: '3', cwd: '/other/c', updatedAt: 5 },
    { id: 4, cwd: '/w/a' },
  ];
  const g = groupThreads(projects, threads);
  assert.deepEqual(g.map((x) => [x.cwd, x.name, x.threads.map((t) => t.id)]),
    [['/w/b', 'B', []], ['/w/a', 'a', ['2', '1']], ['/other/c', 'c', ['3']]]);
});

test('only running, approval, question, failed and stopped threads carry a badge', () => {
  const cases = [['running', '运行中'], ['approval', '待批准'], ['question', '待回答'], ['failed', '失败'], ['stopped', '已停止'],
    ['completed', null], ['idle', null], ['', null], [undefined, null], ['toString', null]];
  for (const [status, label] of cases) assert.equal(statusBadge(status)?.label ?? null, label, String(status));
});

test('diff lines are coloured by kind; an added file given as its content is all added', () => {
  assert.deepEqual(diffLines('@@ -1 +1 @@\n-a\n+b\n c\n').map((l) => l.kind), ['hunk', 'del', 'add', 'ctx']);
  assert.deepEqual(diffLines('line 1\nline 2', 'add').map((l) => l.kind), ['add', 'add']);
  assert.deepEqual(diffLines('gone', 'delete').map((l) => l.kind), ['del']);
  assert.deepEqual(diffLines(undefined), []);
  // Paths are shown inside their project; others stay whole.
  assert.equal(relativePath('/w/app/src/a.ts', '/w/app/'), 'src/a.ts');
  assert.equal(relativePath('C:\\w\\app\\a.ts', 'C:\\w\\app'), 'a.ts');
  assert.equal(relativePath('/w/application/a.ts', '/w/app'), '/w/application/a.ts');
});

test('times read as a person would say them', () => {
  const now = new Date(2026, 11, 26, 15, 0).getTime();
  const cases = [
    [now - 20_000, '刚刚'], [now - 5 * 60_000, '5 分钟前'], [now - 3 * 3_600_000, '3 小时前'],
    [new Date(2026, 11, 25, 9, 5).getTime(), '昨天 09:05'], [new Date(2026, 2, 3).getTime(), '3月3日'],
    [new Date(2024, 0, 9).getTime(), '2024年1月9日'], [0, ''], [NaN, ''],
  ];
  for (const [ms, text] of cases) assert.equal(relativeTime(ms, now), text, String(ms));
});
