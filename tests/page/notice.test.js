// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createNoticeService } from '../../frontend/src/workspace/notice.js';

function setup() {
  document.body.innerHTML = '<div id="global-notice-host"></div>';
  const host = document.getElementById('global-notice-host');
  return { host, notice: createNoticeService({ elements: { noticeHost: host } }) };
}

describe('notices', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-06-09T08:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  test('kinds map to classes, unknown kinds show as info, text is never markup', () => {
    const { host, notice } = setup();
    notice.success('已保存');
    notice.show('fatal', '<b>未知</b>');
    notice.show('  warning ', '注意');
    notice.error(' 失败 ');
    const nodes = Array.from(host.children);
    expect(nodes.map((n) => n.className)).toEqual([
      'global-notice is-success',
      'global-notice is-info',
      'global-notice is-warning',
      'global-notice is-error',
    ]);
    expect(nodes[1].textContent).toBe('<b>未知</b>');
    expect(nodes[1].querySelector('b')).toBeNull();
    expect(nodes[3].textContent).toBe('失败');
  });

  test('a blank message or a missing host shows nothing', () => {
    const { host, notice } = setup();
    notice.success('   ');
    notice.info(undefined);
    expect(host.children.length).toBe(0);
    const silent = createNoticeService({ elements: { noticeHost: null } });
    expect(() => silent.info('无处显示')).not.toThrow();
  });

  test('notices shown in the same millisecond get different ids and leave on their own timers', () => {
    const { host, notice } = setup();
    notice.info('一', 1000);
    notice.info('二');
    const ids = Array.from(host.children).map((n) => n.getAttribute('data-id'));
    expect(ids[0]).toMatch(/^notice-\d+-\d+$/);
    expect(ids[0]).toMatch(new RegExp(`^notice-${Date.now()}-`));
    expect(new Set(ids).size).toBe(2);

    vi.advanceTimersByTime(1000);
    expect(host.children[0].classList.contains('is-leaving')).toBe(true);
    expect(host.children[1].classList.contains('is-leaving')).toBe(false);
    vi.advanceTimersByTime(220);
    expect(Array.from(host.children).map((n) => n.textContent)).toEqual(['二']);
  });

  test('the default notice starts leaving at 2600 ms and is gone 220 ms later', () => {
    const { host, notice } = setup();
    notice.warning('默认时长');
    vi.advanceTimersByTime(2599);
    expect(host.children[0].classList.contains('is-leaving')).toBe(false);
    vi.advanceTimersByTime(1);
    expect(host.children[0].classList.contains('is-leaving')).toBe(true);
    vi.advanceTimersByTime(219);
    expect(host.children.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(host.children.length).toBe(0);
  });

  test.each([0, -5, 'abc', null])('a notice with duration %s stays', (duration) => {
    const { host, notice } = setup();
    notice.show('info', '常驻', duration);
    vi.advanceTimersByTime(60_000);
    expect(host.children.length).toBe(1);
    expect(host.children[0].classList.contains('is-leaving')).toBe(false);
  });
});
