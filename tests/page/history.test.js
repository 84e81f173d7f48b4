// @vitest-environment happy-dom
// The history's page side: the row's mark text, the keys an import looks up, the days of the view's
// range, and the marks applied to the listed records with each notice shown once.
import { describe, expect, test, vi } from 'vitest';
import { historyMarkText } from '../../frontend/src/queue/invoice-fields.js';
import { filterRecords, summarizeInvoices } from '../../frontend/src/queue/totals.js';
import { dayBoundsMs, historyKeys, historyWorkbookRows, lookupRecords } from '../../frontend/src/history/history-fields.js';
import { createHistoryService } from '../../frontend/src/history/history.js';
import { createTestContext, makeRecord } from './support/workspace-dom.js';

describe('history fields', () => {
  test('the mark names the local day and the latest action; none without a time', () => {
    const at = new Date(2026, 10, 3, 23, 59).getTime();
    expect(historyMarkText({ action: '打印', at })).toBe('已于 2026-11-03 打印');
    expect(historyMarkText({ action: '导出表格', at: new Date(2026, 0, 9, 0, 0).getTime() })).toBe('已于 2026-01-09 导出表格');
    expect(historyMarkText(null)).toBe('');
    expect(historyMarkText({ action: '打印' })).toBe('');
  });

  test('records without a number are not looked up; keys carry code and number trimmed', () => {
    const records = [
      makeRecord({ invoiceCode: ' 011002300111 ', invoiceNumber: '12345678' }),
      makeRecord({ invoiceNumber: '' }),
      makeRecord({ invoiceCode: '', invoiceNumber: '24442000000012345678' }),
    ];
    expect(historyKeys(lookupRecords(records))).toEqual([
      { code: '011002300111', number: '12345678' },
      { code: '', number: '24442000000012345678' },
    ]);
  });

  test.each([
    ['2026-11-03', { start: new Date(2026, 10, 3).getTime(), next: new Date(2026, 10, 4).getTime() }],
    ['2026-12-31', { start: new Date(2026, 11, 31).getTime(), next: new Date(2027, 0, 1).getTime() }],
    ['', null],
    ['2026/11/03', null],
  ])('the day %j', (text, bounds) => {
    expect(dayBoundsMs(text)).toEqual(bounds);
  });

  test('the view\'s workbook rows name the type and keep numbers as text', () => {
    const [row] = historyWorkbookRows([{ at: new Date(2026, 10, 3, 9, 5).getTime(), action: '下载PDF', type: '32', code: '', number: '24442000000012345678', sha256: 'ab' }]);
    expect(row).toMatchObject({ 处理时间: '2026-11-03 09:05', 操作: '下载PDF', 发票类型: '数电发票(普通发票)', 发票号码: '24442000000012345678', 'SHA-256': 'ab' });
  });

  test('a marked record counts under 已处理 and passes its tab', () => {
    const files = [makeRecord({ invoiceNumber: '1', historyMark: { action: '打印', at: 1 } }), makeRecord({ invoiceNumber: '2' })];
    expect(summarizeInvoices(files).processedCount).toBe(1);
    expect(filterRecords(files, 'processed', new Set())).toEqual([files[0]]);
  });
});

describe('marks from the host', () => {
  function setup(replies) {
    const shown = [];
    const queue = { renderQueue: vi.fn() };
    const ctx = createTestContext({ queue, notice: { warning: (text) => shown.push(text) } });
    ctx.apis.LookupHistory = vi.fn(async (keys) => {
      const reply = replies.shift();
      if (reply instanceof Error) throw reply.message;
      return reply(JSON.parse(keys));
    });
    return { ctx, shown, queue, history: createHistoryService(ctx) };
  }

  test('marks are set and cleared as the host answers; each notice once; a failed call changes nothing', async () => {
    const mark = { action: '打印', at: 5 };
    const { ctx, shown, queue, history } = setup([
      (keys) => ({ marks: keys.map((k) => (k.number === '1' ? mark : null)), notice: '历史记录文件已损坏' }),
      () => ({ marks: [mark, null], notice: '历史记录文件已损坏' }),
      new Error('bridge gone'),
      () => ({ marks: [null, null], notice: '' }),
    ]);
    ctx.state.files = [makeRecord({ invoiceNumber: '1' }), makeRecord({ invoiceNumber: '' }), makeRecord({ invoiceNumber: '2' })];
    await history.refreshMarks();
    expect(ctx.state.files.map((r) => r.historyMark ?? null)).toEqual([mark, null, null]);
    expect(queue.renderQueue).toHaveBeenCalledTimes(1);
    await history.refreshMarks();
    expect(queue.renderQueue).toHaveBeenCalledTimes(1); // nothing changed, nothing drawn
    await history.refreshMarks();
    expect(ctx.state.files[0].historyMark).toEqual(mark);
    await history.refreshMarks();
    expect(ctx.state.files.map((r) => r.historyMark ?? null)).toEqual([null, null, null]);
    expect(shown).toEqual(['历史记录文件已损坏']);
  });
});
