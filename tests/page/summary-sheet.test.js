// The summary sheet (汇总表): its table over as many sheets as needed, subtotals by category, the
// grand total and the signature strip, laid out as sheets of the same plan the host draws.
import { describe, expect, test } from 'vitest';
import { fitText, summaryAmounts, summarySheets } from '../../frontend/src/output/summary-sheet.js';
import { mergedPdfPlan } from '../../frontend/src/output/merged-plan.js';
import { normalizePreviewPage } from '../../frontend/src/output/compose.js';
import { sheetContentHtml } from '../../frontend/src/output/sheet-markup.js';

const CONSTANTS = { COMPOSE_PAGE_WIDTH: 3508, COMPOSE_PAGE_HEIGHT: 4961 };
const NOW = new Date(2025, 0, 2, 10, 0);

const invoice = (i, fields = {}) => ({
  recognitionStatus: 'ready', invoiceDate: '2024-01-05', category: '发票', sellerName: '广州样例信息技术有限公司',
  invoiceNumber: `2444200000001234${String(i).padStart(4, '0')}`, invoiceType: '32', invoiceAmount: 106,
  amountBeforeTax: 100, taxAmount: 6, totalWithTax: 106, ...fields,
});
const words = (sheet) => sheet.texts.map((t) => t.text);

describe('summary sheets', () => {
  test('one sheet: title, date, the table, subtotals by category, the grand total and the signature strip', () => {
    const records = [
      invoice(1),
      invoice(2, { category: '火车票', sellerName: '', amountBeforeTax: null, taxAmount: null, totalWithTax: 354, invoiceType: '51', invoiceAmount: 354 }),
      invoice(3, { amountBeforeTax: 1000, taxAmount: 60, totalWithTax: 1060, invoiceAmount: 1060 }),
      invoice(4, { recognitionStatus: 'unrecognized' }),
    ];
    const sheets = summarySheets(records, CONSTANTS, NOW);
    expect(sheets).toHaveLength(1);
    const [sheet] = sheets;
    expect(sheet).toMatchObject({ kind: 'summary', orientation: 'portrait', width: 3508, height: 4961, slots: [] });
    const text = words(sheet);
    expect(text.slice(0, 3)).toEqual(['发票汇总表', '制表日期：2025-01-02', '共 3 张发票']);
    expect(text).toEqual(expect.arrayContaining(['序号', '开票日期', '类别', '销售方', '发票号码', '不含税金额', '税额', '价税合计']));
    expect(text).toEqual(expect.arrayContaining(['小计（发票）2张', '1,100.00', '66.00', '1,166.00', '小计（火车票）1张', '354.00']));
    const grand = text.indexOf('合计 3张');
    expect(text.slice(grand, grand + 4)).toEqual(['合计 3张', '1,100.00', '66.00', '1,520.00']);
    expect(text).toEqual(expect.arrayContaining(['报销人：', '审核人：', '日期：', '第 1 / 1 页']));
    expect(text).not.toContain('24442000000012340004');
  });

  test('a long list goes over several sheets, each row once, the totals and signatures on the last', () => {
    const sheets = summarySheets(Array.from({ length: 90 }, (_, i) => invoice(i + 1)), CONSTANTS, NOW);
    expect(sheets.length).toBe(3);
    const numbers = sheets.flatMap((sheet) => words(sheet).filter((w) => /^24442/.test(w)));
    expect(numbers).toEqual(Array.from({ length: 90 }, (_, i) => invoice(i + 1).invoiceNumber));
    sheets.forEach((sheet, i) => {
      expect(words(sheet)).toContain(`第 ${i + 1} / 3 页`);
      expect(words(sheet).includes('报销人：')).toBe(i === 2);
      // Every text lies on the sheet.
      for (const t of sheet.texts) expect(t.y).toBeLessThan(sheet.height);
    });
    expect(words(sheets[2])).toContain('合计 90张');
  });

  test.each([
    ['as printed', invoice(1), { net: 100, tax: 6, total: 106 }],
    ['a 数电 code only: its amount is the total', invoice(1, { amountBeforeTax: null, taxAmount: null, totalWithTax: null }), { net: null, tax: null, total: 106 }],
    ['an older code only: its amount is before tax', invoice(1, { invoiceType: '04', amountBeforeTax: null, taxAmount: null, totalWithTax: null }), { net: 106, tax: null, total: null }],
  ])('amounts %s', (_, record, amounts) => {
    expect(summaryAmounts(record)).toEqual(amounts);
  });

  test('a seller too long for its column is cut with an ellipsis', () => {
    expect(fitText('广州样例信息技术有限公司', 60, 8)).toBe('广州样例信息…');
    expect(fitText('ABC', 60, 8)).toBe('ABC');
  });

  test('the merged PDF\'s plan and the preview carry the same texts', () => {
    const [sheet] = summarySheets([invoice(1)], CONSTANTS, NOW);
    const plan = mergedPdfPlan([normalizePreviewPage(sheet)]);
    expect(plan.sheets[0].slots).toEqual([]);
    expect(plan.sheets[0].texts[0]).toEqual({
      x: expect.closeTo(297.64, 1), y: expect.closeTo(60, 1), size: expect.closeTo(18, 1), text: '发票汇总表', align: 'center',
    });
    const html = sheetContentHtml(sheet);
    expect(html).toContain('text-anchor="middle">发票汇总表</text>');
    expect((html.match(/<text /g) ?? []).length).toBe(sheet.texts.length);
  });
});
