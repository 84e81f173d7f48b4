// @vitest-environment happy-dom
// The sheet plan's choices beyond one layout: a layout per kind of invoice, copies, A5 paper, cut
// lines; and the plan the host gets from them (merged-plan.js), which print and PDF both draw.
import { describe, expect, it } from 'vitest';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import { sheetContentHtml } from '../../frontend/src/output/sheet-markup.js';
import { mergedPdfPlan } from '../../frontend/src/output/merged-plan.js';
import { normalizePreviewPage, recordCategory, sheetGeometry } from '../../frontend/src/output/compose.js';
import {
  collectPreviewPages, listedCategories, planSheets, swapRecords,
} from '../../frontend/src/output/preview.js';

const INVOICE = { pageWidth: 595.28, pageHeight: 396.85, kind: 'pdf' }; // 210 × 140 mm
const page = (name, category = '发票', size = INVOICE) => ({ key: `${name}:1`, fileName: `${name}.pdf`, pageNo: 1, category, ...size });
const keys = (sheets) => sheets.map((sheet) => sheet.slots.map((slot) => slot.page.key));

describe('a layout per kind of invoice', () => {
  it.each([
    [{ invoiceType: '32' }, '发票'],
    [{ invoiceType: '51' }, '火车票'],
    [{ invoiceType: '61' }, '机票'],
    // nothing read: with the invoices, so that an unread file keeps its place on the sheets
    [{ invoiceType: '' }, '发票'],
    [{}, '发票'],
    [{ category: '其他' }, '其他'],
    // what the printed title says wins over the code
    [{ invoiceType: '32', category: '通行费' }, '通行费'],
    [{ invoiceType: '51', category: '不认识' }, '火车票'],
  ])('%j is %s', (record, category) => {
    expect(recordCategory(record)).toBe(category);
  });

  it('each kind on sheets of its own, in the order the kinds first appear, each in its layout', () => {
    const pages = [page('i1'), page('t1', '火车票'), page('i2'), page('t2', '火车票'), page('i3'), page('t3', '火车票')];
    const sheets = planSheets('dual', pages, CONSTANTS, { layouts: { 火车票: 'quad' } });
    expect(keys(sheets)).toEqual([['i1:1', 'i2:1'], ['i3:1'], ['t1:1', 't2:1', 't3:1']]);
    expect(sheets.map((sheet) => sheet.orientation)).toEqual(['portrait', 'portrait', 'landscape']);
    expect(sheets[2].dividers).toEqual(sheetGeometry('quad', CONSTANTS).dividers);
  });

  it('one kind listed: the same sheets as one layout for all', () => {
    const pages = ['a', 'b', 'c'].map((name) => page(name, '火车票'));
    const plain = planSheets('dual', pages.map(({ category, ...rest }) => rest), CONSTANTS);
    expect(planSheets('dual', pages, CONSTANTS, { layouts: { 发票: 'quad' } })).toEqual(
      plain.map((sheet, n) => ({ ...sheet, slots: sheet.slots.map((slot, k) => ({ ...slot, page: pages[n * 2 + k] })) })),
    );
  });

  it('the kinds a list offers layouts for are those of its ready records, in list order', () => {
    expect(listedCategories([
      { previewStatus: 'ready', invoiceType: '51' }, { previewStatus: 'failed', invoiceType: '61' },
      { previewStatus: 'ready', invoiceType: '10' }, { previewStatus: 'ready', invoiceType: '51' },
    ])).toEqual(['火车票', '发票']);
  });
});

describe('copies', () => {
  it('a record\'s pages go again for each copy, every copy naming its record; out-of-range copies count as one', () => {
    const two = { localFileId: 'r1', previewStatus: 'ready', fileId: 'f1', copies: 2, invoiceType: '32', pages: [{ key: 'a:1' }, { key: 'a:2' }] };
    const odd = { localFileId: 'r2', previewStatus: 'ready', fileId: 'f2', copies: 12, invoiceType: '51', pages: [{ key: 'b:1' }] };
    const pages = collectPreviewPages([two, odd]);
    expect(pages.map((p) => [p.key, p.recordId, p.category])).toEqual([
      ['a:1', 'r1', '发票'], ['a:2', 'r1', '发票'], ['a:1', 'r1', '发票'], ['a:2', 'r1', '发票'], ['b:1', 'r2', '火车票'],
    ]);
    expect(keys(planSheets('dual', pages, CONSTANTS))).toEqual([['a:1', 'a:2'], ['a:1', 'a:2'], ['b:1']]);
  });
});

describe('A5 paper', () => {
  it('landscape, one invoice to the sheet at its own size, centred; a larger page is scaled down, a picture fitted', () => {
    const sheets = planSheets('quad', [
      page('invoice'), page('a4', '发票', { pageWidth: 595.28, pageHeight: 841.89, kind: 'pdf' }),
      page('photo', '发票', { pageWidth: 300, pageHeight: 200, kind: 'image' }),
    ], CONSTANTS, { paper: 'a5', layouts: { 发票: 'dual' } });
    expect(sheets.map((s) => [s.paper, s.orientation, s.width, s.height, s.slots.length, s.dividers.length]))
      .toEqual(Array(3).fill(['a5', 'landscape', 3508, 2472, 1, 0]));
    const mm = 3508 / 210;
    const [invoice] = sheets[0].slots;
    expect(invoice.w / mm).toBeCloseTo(210, 1);
    expect(invoice.h / mm).toBeCloseTo(140, 1);
    expect(invoice.y + invoice.h / 2).toBeCloseTo(2472 / 2, 6);
    const [a4] = sheets[1].slots;
    expect(a4.h).toBeCloseTo(2472, 6);
    expect(a4.x + a4.w / 2).toBeCloseTo(3508 / 2, 6);
    const [photo] = sheets[2].slots;
    expect(Math.min(photo.w / 3508, photo.h / 2472)).toBeLessThanOrEqual(1);
    expect(Math.max(photo.w / 3508, photo.h / 2472)).toBeCloseTo(1, 6);
  });

  it('the host gets A5 pages in points, every slot in proportion', () => {
    const sheets = planSheets('dual', [page('invoice')], CONSTANTS, { paper: 'a5' }).map(normalizePreviewPage);
    const [sheet] = mergedPdfPlan(sheets).sheets;
    expect([sheet.width, sheet.height]).toEqual([595.28, 419.53]);
    const [slot] = sheet.slots;
    expect(slot.w).toBeCloseTo(595.28, 1);
    expect(slot.h).toBeCloseTo(396.85, 1);
    expect(slot.y).toBeCloseTo((419.53 - 396.85) / 2, 1);
  });
});

describe('cut lines', () => {
  it('dashed dividers on request: the plan, the markup and the host\'s plan alike; solid otherwise', () => {
    const pages = [page('a'), page('b')];
    const [solid] = planSheets('dual', pages, CONSTANTS);
    const [cut] = planSheets('dual', pages, CONSTANTS, { cutLines: true });
    expect(solid.dividerDash).toBeNull();
    // 3 mm drawn, 2 mm left out
    expect(cut.dividerDash).toEqual([50, 33]);
    expect(cut.dividers).toEqual(solid.dividers);

    expect(mergedPdfPlan([normalizePreviewPage(solid)]).sheets[0].lineDash).toBeUndefined();
    const host = mergedPdfPlan([normalizePreviewPage(cut)]).sheets[0];
    const ptPerPx = 595.28 / 3508;
    expect(host.lineDash[0]).toBeCloseTo(50 * ptPerPx, 3);
    expect(host.lineDash[1]).toBeCloseTo(33 * ptPerPx, 3);

    const box = document.createElement('div');
    box.innerHTML = sheetContentHtml(cut);
    const line = box.querySelector('.sheet-divider');
    expect(line.classList.contains('cut-line')).toBe(true);
    // one period of the dashes is 83 of the line's 3372 pixels, 50 of them drawn
    expect(line.getAttribute('style')).toContain(`background-size:${Number(((83 / 3372) * 100).toFixed(4))}% 100%`);
    expect(line.getAttribute('style')).toContain(`#d0d5dd ${Number(((50 / 83) * 100).toFixed(4))}%`);
    box.innerHTML = sheetContentHtml(solid);
    expect(box.querySelector('.sheet-divider').getAttribute('style')).toContain('background:#d0d5dd;');
  });

  it('"single" and A5 sheets have no divider to dash', () => {
    expect(planSheets('single', [page('a')], CONSTANTS, { cutLines: true })[0].dividerDash).toBeNull();
  });
});

describe('paste sheets', () => {
  const mm = 3508 / 210;
  // two records, the first in two copies and the second of two pages, with their amounts
  const records = [
    { localFileId: 'r1', previewStatus: 'ready', fileId: 'f1', copies: 2, invoiceType: '10', totalWithTax: 1234.5, pages: [{ key: 'a:1', ...INVOICE }] },
    { localFileId: 'r2', previewStatus: 'ready', fileId: 'f2', invoiceType: '32', invoiceAmount: 100.25, pages: [{ key: 'b:1', ...INVOICE }, { key: 'b:2', ...INVOICE }] },
  ];
  const strip = (sheet) => sheet.texts.filter((t) => t.y > 4961 * 0.9).map((t) => t.text);

  it.each([
    // per sheet, the strip's 张数 counts an invoice once however many of its pages or copies are there
    [2, [['a:1', 'a:1'], ['b:1', 'b:2']], [['张数：1 张', '金额：1,234.50 元'], ['张数：1 张', '金额：100.25 元']]],
    [1, [['a:1'], ['a:1'], ['b:1'], ['b:2']], [['张数：1 张', '金额：1,234.50 元'], ['张数：1 张', '金额：1,234.50 元'], ['张数：1 张', '金额：100.25 元'], ['张数：1 张', '金额：100.25 元']]],
  ])('%i to the sheet: every invoice between the margin and the strip, the strip filled from the sheet', (perSheet, sheetKeys, strips) => {
    const sheets = planSheets('paste', collectPreviewPages(records), CONSTANTS, { paste: { perSheet, text: '  财务部 差旅 ' }, cutLines: true });
    expect(keys(sheets)).toEqual(sheetKeys);
    for (const [n, sheet] of sheets.entries()) {
      expect([sheet.paper, sheet.orientation, sheet.width, sheet.height, sheet.dividerDash]).toEqual(['a4', 'portrait', 3508, 4961, null]);
      // the margin's line at 20 mm, the strip's 20 mm from the bottom
      expect(sheet.dividers.slice(0, 2).map((line) => [line[1], line[3]].map((y) => Math.round(y / mm)))).toEqual([[20, 20], [277, 277]]);
      for (const slot of sheet.slots) {
        expect(slot.y).toBeGreaterThanOrEqual(24 * mm - 1);
        expect(slot.y + slot.h).toBeLessThanOrEqual(273 * mm + 1);
        expect(slot.x).toBeGreaterThanOrEqual(10 * mm - 1);
        expect(slot.x + slot.w).toBeLessThanOrEqual(200 * mm + 1);
      }
      expect(strip(sheet)).toEqual([...strips[n], '报销人：']);
      expect(sheet.texts[0]).toMatchObject({ text: '财务部 差旅', align: 'center' });
      expect(sheet.texts[0].y).toBeLessThan(20 * mm);
    }
    if (perSheet === 1) {
      // one to the sheet: right under the margin, as wide as the sheet allows
      expect(sheets[0].slots[0].y).toBe(Math.round(24 * mm));
      expect(sheets[0].slots[0].w / mm).toBeCloseTo(190, 0);
    } else {
      // two: the lower one ends where the strip begins, neither overlapping
      expect(sheets[0].slots[0].y + sheets[0].slots[0].h).toBeLessThan(sheets[0].slots[1].y);
    }
  });

  it('two invoices on one sheet sum; no margin text, no text in the margin; the host gets the same words and lines in points', () => {
    const one = records.map((r) => ({ ...r, copies: 1, pages: r.pages.slice(0, 1) }));
    const [sheet] = planSheets('paste', collectPreviewPages(one), CONSTANTS);
    expect(sheet.texts.map((t) => t.text)).toEqual(['张数：2 张', '金额：1,334.75 元', '报销人：']);
    const [host] = mergedPdfPlan([normalizePreviewPage(sheet)]).sheets;
    expect(host.texts.map((t) => t.text)).toEqual(sheet.texts.map((t) => t.text));
    expect(host.texts[0].x).toBeCloseTo(28.35, 1); // 10 mm
    expect(host.texts[0].size).toBeCloseTo(10, 1);
    expect(host.lines[0].y1).toBeCloseTo(56.69, 1); // 20 mm
    expect(host.lineDash).toBeUndefined();
    // the preview draws the same words at the same places
    const box = document.createElement('div');
    box.innerHTML = sheetContentHtml(sheet);
    expect([...box.querySelectorAll('.sheet-texts text')].map((t) => [t.textContent, Number(t.getAttribute('y'))]))
      .toEqual(sheet.texts.map((t) => [t.text, t.y]));
    expect(box.querySelectorAll('.sheet-divider')).toHaveLength(3);
  });

  it('a kind of its own on paste sheets beside others in their layouts', () => {
    const sheets = planSheets('dual', [page('i1'), page('t1', '火车票'), page('i2')], CONSTANTS, { layouts: { 火车票: 'paste' } });
    expect(sheets.map((s) => Boolean(s.texts))).toEqual([false, true]);
  });
});

describe('swapping two invoices on the sheets', () => {
  const files = ['a', 'b', 'c'].map((id) => ({ localFileId: id }));
  it.each([
    ['a', 'c', ['c', 'b', 'a']],
    ['b', 'a', ['b', 'a', 'c']],
    ['a', 'a', null],
    ['a', 'x', null],
  ])('%s onto %s', (from, to, order) => {
    const swapped = swapRecords(files, from, to);
    expect(swapped && swapped.map((r) => r.localFileId)).toEqual(order);
    expect(files.map((r) => r.localFileId)).toEqual(['a', 'b', 'c']);
  });
});
