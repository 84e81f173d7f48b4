// What an invoice prints, read from its page's text: every layout the generator draws (reading
// order, template order, one glyph at a time) through the real PDF renderer's text, and the
// label rules on small hand-made pages.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';
import { openPdfFile, readPdfPrintedFields } from '../../frontend/src/import/page-reading.js';
import {
  PRINTED_FIELDS_EMPTY, printedAmountMismatch, pageTextItems, readPrintedFields,
} from '../../frontend/src/import/printed-fields.js';
import { applyPrinted } from '../../frontend/src/import/recognition.js';

const require = createRequire(import.meta.url);
const PDFJS_DIR = dirname(require.resolve('pdfjs-dist/package.json'));
const PDF_PATHS = { cMapUrl: `${PDFJS_DIR}/cmaps/`, standardFontDataUrl: `${PDFJS_DIR}/standard_fonts/` };

let manifest;
beforeAll(async () => {
  installCanvasPlatform();
  manifest = await generateFixtures();
}, 120_000);

async function printedOf(file) {
  const loadingTask = openPdfFile(pdfjs, readFileSync(join(OUT_DIR, file)), {
    ...PDF_PATHS, documentOptions: { skipText: true, disableFontFace: true, useSystemFonts: false, verbosity: 0 },
  });
  try {
    return await readPdfPrintedFields(await loadingTask.promise);
  } finally {
    await loadingTask.destroy();
  }
}

describe('printed fields of each invoice layout', { timeout: 30_000 }, () => {
  const files = ['shudian.pdf', 'shudian-glyphs.pdf', 'older.pdf', 'older-glyphs.pdf', 'toll.pdf', 'railway.pdf', 'mismatch.pdf'];
  it.each(files)('fields/%s', async (file) => {
    const entry = manifest.fixtures.find((item) => item.file === `fields/${file}`);
    const { amountMismatch = null, ...printed } = entry.printed;
    const read = await printedOf(`fields/${file}`);
    expect({ ...read, amountMismatch: undefined }).toEqual({ ...printed, amountMismatch: undefined });
    // As recognition puts it on the record beside the code's fields.
    const record = { ...entry.expect, invoiceData: null };
    applyPrinted(record, read);
    expect(record.amountMismatch).toBe(amountMismatch);
    expect(record.invoiceAmount).toBe(entry.expect.invoiceAmount);
  });

  it('reads nothing from a page without text, and finds nothing wrong', async () => {
    const read = await printedOf('degraded/pdf-scanner-noise-1.pdf');
    expect(read).toEqual(PRINTED_FIELDS_EMPTY);
    const record = { invoiceType: '32', invoiceAmount: 12.3, qrRawText: '01,32', invoiceData: null };
    applyPrinted(record, null);
    expect(record).toMatchObject({ ...PRINTED_FIELDS_EMPTY, amountMismatch: null });
  });
});

// A page of hand-placed text: [x, y, text, size] from the page's top-left corner, widths at one
// em a character (half for Latin).
function page(...texts) {
  return texts.map(([x, y, text, size = 9]) => ({
    text, x, y, size, width: [...text].reduce((sum, ch) => sum + (ch.codePointAt(0) < 0x80 ? 0.5 : 1) * size, 0),
  }));
}

describe('the label rules', () => {
  it.each([
    ['half- and full-width colons, the value on its own further right', page(
      [20, 100, '名称:'], [120, 100, '甲公司'], [300, 100, '名称：'], [340, 100, '乙公司'],
    ), { buyerName: '甲公司', sellerName: '乙公司' }],
    ['a value on the line below its label', page(
      [20, 100, '购买方名称：'], [20, 112, '丙公司'], [300, 100, '销售方名称:'], [300, 112, '丁公司'],
    ), { buyerName: '丙公司', sellerName: '丁公司' }],
    ['a Latin name keeps its blanks, Chinese loses the ones between glyphs', page(
      [20, 100, '名 称 ：'], [60, 100, 'ACME Trading Co Ltd'], [20, 200, '名称:'], [60, 200, '戊 己 公 司'],
    ), { buyerName: 'ACME Trading Co Ltd', sellerName: '戊己公司' }],
    ['full-width yen, a tax printed as *** and a total in half-width brackets', page(
      [20, 100, '合计'], [300, 100, '￥100.00'], [400, 100, '***'], [20, 120, '价税合计(大写)'], [300, 120, '(小写)￥100.00'],
    ), { amountBeforeTax: 100, taxAmount: 0, totalWithTax: 100 }],
    ['a tax id that is not one is left out', page(
      [20, 100, '纳税人识别号:'], [120, 100, '见备注'],
    ), { buyerTaxId: '' }],
  ])('%s', (_, items, expected) => {
    expect(readPrintedFields(items)).toMatchObject(expected);
  });

  it('keeps only text running left to right, placed through the viewport', () => {
    // A 100-point-high page: PDF y 90 is 10 from the top.
    const content = { items: [
      { str: '开票人:', transform: [9, 0, 0, 9, 10, 90], width: 31.5 },
      { str: '张三', transform: [9, 0, 0, 9, 45, 90], width: 18 },
      { str: '竖排', transform: [0, 9, -9, 0, 60, 60], width: 18 },
    ] };
    const items = pageTextItems(content, [1, 0, 0, -1, 0, 100]);
    expect(items.map((item) => [item.text, item.x, item.y])).toEqual([['开票人:', 10, 10], ['张三', 45, 10]]);
    expect(readPrintedFields(items).issuer).toBe('张三');
  });

  it.each([
    ['数电: the code gives the total', { invoiceType: '32', invoiceAmount: 106, amountBeforeTax: 100, totalWithTax: 106 }, null],
    ['数电 total unlike the code', { invoiceType: '31', invoiceAmount: 100, amountBeforeTax: 100, totalWithTax: 106 }, 106],
    ['older: the code gives the amount before tax', { invoiceType: '04', invoiceAmount: 100, amountBeforeTax: 100, totalWithTax: 106 }, null],
    ['older amount unlike the code', { invoiceType: '01', invoiceAmount: 106, amountBeforeTax: 100, totalWithTax: 106 }, 100],
    ['nothing printed', { invoiceType: '32', invoiceAmount: 106, amountBeforeTax: null, totalWithTax: null }, null],
    ['an amount from the file\'s data, no code read', { invoiceType: '31', invoiceAmount: 100, totalWithTax: 106, qrRawText: '' }, null],
  ])('%s', (_, record, printed) => {
    expect(printedAmountMismatch({ qrRawText: '01,…', ...record })).toBe(printed);
  });
});
