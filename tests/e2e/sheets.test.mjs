// The sheets as an accounting desk lays them out, in the real app: a layout for each kind of
// invoice in one job, copies, cut lines and A5 paper, each printed into the e2e host's PDF and
// saved as the merged PDF with every invoice and divider where the preview puts it; the print
// service asked for A5 paper; and the preview worked on with the mouse (a click picks the row,
// a drag swaps two invoices, 旋转 on the sheet); paste sheets with their margin's text and their
// strips' numbers read back from the paper.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, tempDir, waitFor } from './lib/host.mjs';
import { idle, notices, plannedSheets, printOnce, signedInWith, useApp } from './lib/workspace.mjs';
import { printServiceMissing, startPrintService } from './lib/print-service.mjs';
import {
  A4_LANDSCAPE, A4_PORTRAIT, A5_LANDSCAPE, DPI, dashRuns, dividerCentre, misplaced, pdfPages, rasterPdfPage,
} from './lib/paper.mjs';
import { OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);
// The railway ticket (QR type 51) lies in the fixtures' data folder.
const TICKET = 'data/railway-ticket.pdf';
const FILES = ['invoice-normal.pdf', TICKET, 'invoice-seal.pdf', 'invoice.jpg'];
const withPaths = (sheets) => sheets.map((sheet) => ({
  ...sheet, slots: sheet.slots.map((slot) => ({ ...slot, fileName: slot.fileName === 'railway-ticket.pdf' ? TICKET : slot.fileName })),
}));

// What the sheets are: per sheet its paper, orientation, whether its dividers are dashed, and its
// invoices' files.
const sheetSummary = (page) => page.evaluate(() => window.tqWorkspace.state.previewPages.map((sheet) => [
  sheet.paper, sheet.orientation, Boolean(sheet.dividerDash), sheet.slots.map((slot) => slot.page.fileName).join(' '),
]));
const waitForSummary = (page, want) => waitFor(async () => JSON.stringify(await sheetSummary(page)) === JSON.stringify(want), 60000, JSON.stringify(want));

const recordId = (page, name) => page.evaluate((n) => window.tqWorkspace.state.files.find((r) => r.name === n).localFileId, name);
const listOrder = (page) => page.evaluate(() => window.tqWorkspace.state.files.map((r) => r.name));

// Every divider of every sheet on the raster of `file`: dashed (runs of a few millimetres with
// gaps between) or one solid run.
function dividerDashes(file, sheets) {
  return sheets.flatMap((sheet, n) => {
    const raster = rasterPdfPage(file, n + 1);
    const scale = raster.width / sheet.width;
    return sheet.dividers.map(([x1, y1, x2, y2]) => {
      const horizontal = y1 === y2;
      const along = {
        horizontal,
        at: (horizontal ? y1 : x1) * scale,
        from: (horizontal ? x1 : y1) * scale + 2 * raster.mm,
        to: ((horizontal ? x2 : y2) * scale) / (sheet.dividers.length > 1 ? 2 : 1) - 2 * raster.mm,
      };
      // read along the raster row (or column) the line's ink centres on
      const runs = dashRuns(raster, { ...along, at: dividerCentre(raster, along) ?? along.at });
      const longest = Math.max(...runs.map(([a, b]) => b - a)) / raster.mm;
      return runs.length > 10 && longest < 4 ? 'dashed' : `${runs.length} runs, longest ${longest.toFixed(1)} mm`;
    });
  });
}

describe('sheets by kind, copies, cut lines and A5', () => {
  let host;
  let work;
  const printFile = () => join(work, 'printed.pdf');
  const saved = (name) => join(work, name);

  useApp(async (service) => {
    work = tempDir('tq-e2e-sheets-');
    host = await startHost({
      scenario: { serviceUrl: service.url, printToPdf: printFile(), saveDialog: [saved('kinds.pdf'), saved('a5.pdf'), saved('paste.pdf')] },
    });
    // the list sorts by date: the JPG and the normal invoice on one sheet, the sealed one on the
    // next; the ticket on a sheet of its own
    await signedInWith(host, FILES.map(fixture), 3);
    return host;
  });

  test('two kinds with two layouts, a ticket in three copies, cut lines: one print and one merged PDF, every invoice and dashed divider where the preview puts it', async () => {
    const { page } = host;
    await waitForSummary(page, [
      ['a4', 'portrait', false, 'invoice.jpg invoice-normal.pdf'], ['a4', 'portrait', false, 'invoice-seal.pdf'],
      ['a4', 'portrait', false, 'railway-ticket.pdf'],
    ]);
    assert.deepEqual(await page.$$eval('#category-layouts select', (all) => all.map((s) => [s.dataset.category, s.value])), [['发票', 'dual'], ['火车票', 'dual']]);
    const totals = () => page.evaluate(() => ['file-count', 'recognized-count', 'recognized-amount'].map((id) => document.getElementById(id).textContent));
    const before = await totals();

    await page.select('#category-layouts select[data-category="火车票"]', 'quad');
    await page.click(`.queue-item[data-file-id="${await recordId(page, 'railway-ticket.pdf')}"] .copies-btn`);
    await page.click('.copies-menu [data-copies="3"]');
    await page.click('#cut-lines');
    await waitForSummary(page, [
      ['a4', 'portrait', true, 'invoice.jpg invoice-normal.pdf'], ['a4', 'portrait', true, 'invoice-seal.pdf'],
      ['a4', 'landscape', true, 'railway-ticket.pdf railway-ticket.pdf railway-ticket.pdf'],
    ]);
    // the preview draws the same dashed lines; the totals count the ticket once
    assert.equal(await page.$$eval('.page-list .sheet-divider', (all) => all.filter((d) => d.classList.contains('cut-line')).length), 4);
    assert.deepEqual(await totals(), before);

    const sheets = withPaths(await plannedSheets(page));
    await printOnce(host, 1);
    await page.click('#download-button');
    await waitFor(() => existsSync(saved('kinds.pdf')), 60000, 'the merged PDF');
    await idle(page);
    for (const file of [printFile(), saved('kinds.pdf')]) {
      assert.deepEqual(pdfPages(file), [A4_PORTRAIT, A4_PORTRAIT, A4_LANDSCAPE], file);
      assert.deepEqual(await misplaced(file, sheets), [], file);
      assert.deepEqual(dividerDashes(file, sheets), Array(4).fill('dashed'), file);
    }
    assert.deepEqual(await notices(page), []);
  });

  test('A5: every invoice on a landscape A5 sheet, a PDF invoice at its own size; printed and merged on A5 pages where the preview puts it', async () => {
    const { page } = host;
    await page.select('#paper-select', 'a5');
    await waitForSummary(page, [
      ...['invoice.jpg', 'invoice-normal.pdf', 'invoice-seal.pdf'].map((name) => ['a5', 'landscape', false, name]),
      ...Array(3).fill(['a5', 'landscape', false, 'railway-ticket.pdf']),
    ]);
    // no layout is offered on A5
    assert.deepEqual(await page.evaluate(() => ['.layout-select-wrap', '#category-layouts']
      .map((s) => document.querySelector(s).classList.contains('hidden'))), [true, true]);
    const sheets = withPaths(await plannedSheets(page));
    // the normal invoice, 210 × 140 mm, 1:1 on the 210 × 148 mm sheet
    const mm = sheets[1].width / 210;
    assert.deepEqual([sheets[1].slots[0].w / mm, sheets[1].slots[0].h / mm].map((v) => Math.round(v * 10) / 10), [210, 140]);

    await printOnce(host, 2);
    await page.click('#download-button');
    await waitFor(() => existsSync(saved('a5.pdf')), 60000, 'the A5 PDF');
    await idle(page);
    for (const file of [printFile(), saved('a5.pdf')]) {
      assert.deepEqual(pdfPages(file), Array(6).fill(A5_LANDSCAPE), file);
      assert.deepEqual(await misplaced(file, sheets), [], file);
    }
    assert.deepEqual(await notices(page), []);
    await page.select('#paper-select', 'a4');
  });

  test('on the preview: a click on an invoice picks its row, a click on a row marks its invoice, a drag swaps two invoices in the list, 旋转 turns one', async () => {
    const { page } = host;
    await page.click('#cut-lines');
    await waitForSummary(page, [
      ['a4', 'portrait', false, 'invoice.jpg invoice-normal.pdf'], ['a4', 'portrait', false, 'invoice-seal.pdf'],
      ['a4', 'landscape', false, 'railway-ticket.pdf railway-ticket.pdf railway-ticket.pdf'],
    ]);
    const [normal, seal, jpg] = await Promise.all(['invoice-normal.pdf', 'invoice-seal.pdf', 'invoice.jpg'].map((name) => recordId(page, name)));
    const centre = async (selector) => {
      const box = await (await page.$(selector)).boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const selectedRows = () => page.$$eval('.queue-item.row-selected', (rows) => rows.map((r) => r.dataset.fileId));
    const selectedSlots = () => page.$$eval('.sheet-page.slot-selected', (all) => all.map((i) => i.dataset.record));

    await page.$eval(`.sheet-page[data-record="${seal}"]`, (image) => image.scrollIntoView({ block: 'center' }));
    const at = await centre(`.sheet-page[data-record="${seal}"]`);
    await page.mouse.click(at.x, at.y);
    assert.deepEqual(await selectedRows(), [seal]);
    assert.deepEqual(await selectedSlots(), [seal]);
    assert.equal(await page.evaluate(() => window.tqWorkspace.state.selectedFileId), seal);

    await page.click(`.queue-item[data-file-id="${normal}"] .cell-name`);
    assert.deepEqual(await selectedRows(), [normal]);
    assert.deepEqual(await selectedSlots(), [normal]);

    // the JPG (top of sheet 1) dragged onto the normal invoice (bottom): they change places
    await page.$eval(`.sheet-page[data-record="${jpg}"]`, (image) => image.scrollIntoView({ block: 'start' }));
    const from = await centre(`.sheet-page[data-record="${jpg}"]`);
    const to = await centre(`.sheet-page[data-record="${normal}"]`);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    for (let step = 1; step <= 8; step += 1) await page.mouse.move(from.x + ((to.x - from.x) * step) / 8, from.y + ((to.y - from.y) * step) / 8);
    assert.equal(await page.$$eval('.sheet-page.slot-drop-target', (all) => all.map((i) => i.dataset.record).join()), normal);
    await page.mouse.up();
    await waitForSummary(page, [
      ['a4', 'portrait', false, 'invoice-normal.pdf invoice.jpg'], ['a4', 'portrait', false, 'invoice-seal.pdf'],
      ['a4', 'landscape', false, 'railway-ticket.pdf railway-ticket.pdf railway-ticket.pdf'],
    ]);
    assert.deepEqual(await listOrder(page), ['invoice-normal.pdf', 'invoice.jpg', 'invoice-seal.pdf', 'railway-ticket.pdf']);
    assert.deepEqual(await page.$$eval('.queue-item .cell-name', (cells) => cells.map((c) => c.textContent)),
      ['invoice-normal.pdf', 'invoice.jpg', 'invoice-seal.pdf', 'railway-ticket.pdf']);

    // 旋转 on the sheet: the invoice a quarter further, its box turned with it
    const turnsOf = () => page.evaluate((id) => window.tqWorkspace.state.previewPages.flatMap((sheet) => sheet.slots).find((s) => s.page.recordId === id).turn, seal);
    const turned = (await turnsOf() + 1) % 4;
    await page.hover(`.sheet-page[data-record="${seal}"]`);
    await page.click(`.slot-turn[data-record="${seal}"]`);
    await waitFor(async () => (await turnsOf()) === turned, 20000, 'the turned invoice');
    assert.deepEqual(await listOrder(page), ['invoice-normal.pdf', 'invoice.jpg', 'invoice-seal.pdf', 'railway-ticket.pdf']);
    assert.deepEqual(await notices(page), []);
  });

  test('paste sheets: printed and merged with every invoice and line where the preview puts them, the margin\'s text and each strip\'s count and sum on the paper', async () => {
    const { page } = host;
    await page.select('#layout-select', 'paste');
    assert.equal(await page.$eval('#paste-options', (box) => box.classList.contains('hidden')), false);
    await page.type('#paste-text', '市场部差旅报销');
    // two to the sheet; the ticket's copies on sheets of their own kind
    await waitForSummary(page, [
      ['a4', 'portrait', false, 'invoice-normal.pdf invoice.jpg'], ['a4', 'portrait', false, 'invoice-seal.pdf'],
      ['a4', 'portrait', false, 'railway-ticket.pdf railway-ticket.pdf'], ['a4', 'portrait', false, 'railway-ticket.pdf'],
    ]);
    await waitFor(() => page.evaluate(() => window.tqWorkspace.state.previewPages[0].texts?.[0]?.text === '市场部差旅报销'), 20000, 'the margin text');
    // the numbers: 1,234.50 (数电, with tax) and 10,600.00 (the picture's code, before tax); the
    // ticket's printed total with tax, its two copies on one sheet counted once
    const strips = [['2', '11,834.50'], ['1', '2,468.00'], ['1', '375.24'], ['1', '375.24']];
    const shown = await page.$$eval('.page-list .a4-paper', (all) => all.map((paper) => [...paper.querySelectorAll('.sheet-texts text')].map((t) => t.textContent)));
    assert.deepEqual(shown, strips.map(([count, sum]) => ['市场部差旅报销', `张数：${count} 张`, `金额：${sum} 元`, '报销人：']));

    const planned = await plannedSheets(page);
    const sheets = withPaths(planned.map((sheet) => ({ ...sheet, dividers: [] })));
    await printOnce(host, 3);
    await page.click('#download-button');
    await waitFor(() => existsSync(saved('paste.pdf')), 60000, 'the paste sheets');
    await idle(page);
    for (const file of [printFile(), saved('paste.pdf')]) {
      assert.deepEqual(pdfPages(file), Array(4).fill(A4_PORTRAIT), file);
      assert.deepEqual(await misplaced(file, sheets), [], file);
      // the margin's line, the strip's and the line to sign on, each within 0.5 mm of its place
      const lines = planned.flatMap((sheet, n) => {
        const raster = rasterPdfPage(file, n + 1, DPI);
        const scale = raster.width / sheet.width;
        return sheet.dividers.map(([x1, y1, x2]) => {
          const centre = dividerCentre(raster, { horizontal: true, at: y1 * scale, from: x1 * scale + 2 * raster.mm, to: x2 * scale - 2 * raster.mm });
          return centre !== null && Math.abs(centre - y1 * scale) / raster.mm <= 0.5;
        });
      });
      assert.deepEqual(lines, Array(12).fill(true), file);
      for (const [n, [count, sum]] of strips.entries()) {
        const text = execFileSync('pdftotext', ['-layout', '-f', String(n + 1), '-l', String(n + 1), file, '-'], { encoding: 'utf8' });
        for (const words of ['市场部差旅报销', `张数：${count} 张`, `金额：${sum} 元`, '报销人：']) assert.ok(text.includes(words), `"${words}" on sheet ${n + 1} of ${file}:\n${text}`);
      }
    }
    assert.deepEqual(await notices(page), []);
  });
});

describe('A5 at a CUPS queue', { skip: printServiceMissing() }, () => {
  let printService;
  let host;

  useApp(async (service) => {
    printService = await startPrintService();
    host = await startHost({ env: printService.env, scenario: { serviceUrl: service.url, printQueue: printService.queue } });
    await signedInWith(host, [fixture('invoice-normal.pdf')], 1);
    return host;
  }, () => printService?.stop());

  test('the job asks for A5 paper and the printer receives the A5 sheet, the invoice where the preview puts it', async () => {
    const { page } = host;
    await page.select('#paper-select', 'a5');
    await waitForSummary(page, [['a5', 'landscape', false, 'invoice-normal.pdf']]);
    await printOnce(host, 1);
    assert.deepEqual(await notices(page), []);
    await waitFor(() => printService.received().length === 1, 30000, 'the document at the printer');
    const got = printService.received()[0];
    assert.equal(readFileSync(got).subarray(0, 5).toString('latin1'), '%PDF-');
    const attributes = (await printService.jobAttributes(got)) ?? {};
    const media = [attributes.media, attributes['media-col']].filter(Boolean).join(' ');
    assert.match(media, /iso_a5_148x210mm|14800.*21000|21000.*14800/);
    // The service sets the sheet on A5 as the paper is fed, turned a quarter counter-clockwise.
    assert.deepEqual(pdfPages(got), [[420, 595]]);
    const document = join(tempDir('tq-e2e-received-'), 'upright.pdf');
    execFileSync('qpdf', [got, '--rotate=-90:1-z', document]);
    assert.deepEqual(await misplaced(document, await plannedSheets(page)), []);
  });
});
