// Output in the real app: printing into the e2e host's PDF (signed out first, then signed in through
// the reference service), the printer's raster path, the merged PDF and the statistics workbook,
// odd files beside good ones with their sources moved away
// through the scripted save dialog, checked with pdfinfo, pdftotext, pdfimages and pdftoppm (every
// invoice's ink where the sheet geometry puts its page, the dividers, the seals, the text) and read
// back with SheetJS.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import * as XLSX from 'xlsx';
import { startHost, tempDir, waitFor } from './lib/host.mjs';
import {
  answer, idle, notices, plannedSheets, printOnce, prints, saves, signIn, signedInWith, startService, useApp, waitForSheets,
  watchNotices,
} from './lib/workspace.mjs';
import { printServiceMissing, startPrintService } from './lib/print-service.mjs';
import {
  A4_LANDSCAPE, A4_PORTRAIT, isSealRed, misplaced, pagePointOnSheet, pdfPages, rasterPdfPage,
} from './lib/paper.mjs';
import {
  GREY_BLOCK, NO_PRINT_BOX, OUT_DIR, SIGNATURE_BOX, STAMP_BOX, generateFixtures,
} from '../fixtures/generate.mjs';

const [PAGE_WIDTH_PT, PAGE_HEIGHT_PT] = [595.28, 396.85];

const fixture = (file) => join(OUT_DIR, file);

// The checks every paper of the merged document gets: each invoice and divider where the plan puts
// it, the invoice numbers still text, and (`seals`) both seals of the sealed invoice red on paper.
async function assertOnPaper(file, sheets, { seals = false, what = '' } = {}) {
  assert.deepEqual(await misplaced(file, sheets), [], what);
  if (seals) assert.deepEqual(sealsShown(file, sheets), [true, true], `${what}: the stamp and the signature seal`);
  const text = pdfText(file);
  for (const words of INVOICE_NUMBERS) assert.ok(text.includes(words), `${what}: "${words}" is text`);
}

// Red seal pixels around where each seal of the sealed invoice lies on its sheet.
function sealsShown(file, sheets) {
  const shown = [];
  for (const [n, sheet] of sheets.entries()) {
    const slot = sheet.slots.find((s) => s.fileName === 'invoice-seal.pdf');
    if (!slot) continue;
    const raster = rasterPdfPage(file, n + 1);
    const scale = raster.width / sheet.width;
    for (const [left, top, right, bottom] of [STAMP_BOX, SIGNATURE_BOX]) {
      const centre = pagePointOnSheet(slot, (left + right) / 2 / 595.28, (top + bottom) / 2 / 396.85);
      const reach = 4 * raster.mm;
      let red = 0;
      for (let y = Math.round(centre.y * scale - reach); y < centre.y * scale + reach; y += 1) {
        for (let x = Math.round(centre.x * scale - reach); x < centre.x * scale + reach; x += 1) if (isSealRed(raster.at(x, y))) red += 1;
      }
      shown.push(red > 10);
    }
  }
  return shown;
}

const pdfText = (file) => execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });

// Every image a PDF draws: page, width, height and resolution (pdfimages -list).
const pdfImages = (file) => execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' }).split('\n').slice(2)
  .filter((line) => line.trim())
  .map((line) => {
    const f = line.trim().split(/\s+/);
    return { page: Number(f[0]), width: Number(f[3]), height: Number(f[4]), color: f[5], xppi: Number(f[12]), yppi: Number(f[13]) };
  });

const INVOICE_NUMBERS = ['24442000000055555555', '广州样例信息技术有限公司', '24442000000012345678'];

async function chooseLayout(page, value) {
  await page.click('.custom-select-trigger--layout');
  await page.click(`.custom-select-options--layout .custom-select-option[data-value="${value}"]`);
}

const ORIENTATIONS = { dual: 'portrait', single: 'portrait', quad: 'landscape' };
// The layout chosen and its `count` sheets standing.
async function showLayout(page, layout, count) {
  await chooseLayout(page, layout);
  await waitForSheets(page, count, ORIENTATIONS[layout]);
}

const captions = (page) => page.evaluate(() => ['download-button', 'print-button', 'export-data-button']
  .map((id) => document.getElementById(id).textContent.trim()));

// The day a merged PDF is named on (the page names it by the UTC date).
const isoDay = (date) => date.toISOString().slice(0, 10);

describe('printing and export', () => {
  let host;
  let work;
  const printFile = () => join(work, 'printed.pdf');
  const saved = (name) => join(work, name);
  // before any save is asked for
  const firstSaveDay = isoDay(new Date());
  const SHEETS = { dual: 4, single: 8, quad: 2 };

  useApp(async (service) => {
    work = tempDir('tq-e2e-output-');
    host = await startHost({ scenario: { serviceUrl: service.url } });
    const { page } = host;
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
    await watchNotices(page);
    // 1 + 2 + 2 pages (the same two-page file twice), a sealed invoice, a PNG with transparency, a
    // JPG, and a damaged file that stays in the list: eight pages, four "dual" sheets.
    await page.evaluate((paths) => window.tqWorkspace.services.files.handleDroppedPaths(paths), [
      fixture('invoice-normal.pdf'), fixture('invoice-qr-on-page-2.pdf'), fixture('invoice-qr-on-page-2.pdf'), fixture('damaged.pdf'),
      fixture('invoice-seal.pdf'), fixture('invoice-transparent.png'), fixture('invoice.jpg'),
    ]);
    await waitForSheets(page, 4, 'portrait');
    await notices(page);
    return host;
  });

  // Signed in at the service, whatever a test before left.
  async function ensureSignedIn() {
    if (!(await host.page.evaluate(async () => (await window.App.GetAuthStatus())?.authorized === true))) await signIn(host.page);
  }

  // The layout's merged PDF through the save dialog, and the sheets it was saved with; saved once
  // for the tests that need one.
  const merged = new Map();
  async function mergedPdf(layout) {
    if (!merged.has(layout)) {
      const { page } = host;
      await ensureSignedIn();
      await showLayout(page, layout, SHEETS[layout]);
      const file = saved(`${layout}.pdf`);
      await answer(host, { saveDialog: [file] });
      await page.click('#download-button');
      await waitFor(() => existsSync(file), 60000, `the ${layout} PDF`);
      await idle(page);
      merged.set(layout, { file, sheets: await plannedSheets(page) });
    }
    return merged.get(layout);
  }

  // "一键打印" into the print file, with the layout's sheets standing.
  async function printedAs(layout) {
    await ensureSignedIn();
    await showLayout(host.page, layout, SHEETS[layout]);
    rmSync(printFile(), { force: true });
    await answer(host, { printToPdf: printFile() });
    await printOnce(host, prints(host) + 1);
    return plannedSheets(host.page);
  }

  test('signed out: "一键打印" brings up the sign-in overlay and prints nothing until confirmed', async () => {
    const { page } = host;
    await page.evaluate(async () => {
      await window.App.LogoutAuth();
      await window.tqWorkspace.services.auth.bootstrapAuth();
    });
    await answer(host, { printToPdf: printFile() });
    rmSync(printFile(), { force: true });
    const asked = prints(host);
    await page.click('#print-button');
    await waitFor(() => page.evaluate(() => !document.getElementById('auth-shell').classList.contains('hidden')), 10000, 'the sign-in overlay');
    assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
    assert.equal(prints(host), asked);
    assert.equal(existsSync(printFile()), false);
    // the page polls the session; the service confirms it at the first poll
    await waitFor(() => page.evaluate(() => document.getElementById('auth-shell').classList.contains('hidden')
      && window.tqWorkspace.state.auth.status?.authorized === true), 15000, 'the sign-in');
    assert.deepEqual(await notices(page), []);
  });

  test('"dual", four sheets: four portrait A4 pages, every invoice and divider on paper where the preview puts it, the text still text', async () => {
    const { page } = host;
    const sheets = await printedAs('dual');
    assert.deepEqual(pdfPages(printFile()), Array(4).fill(A4_PORTRAIT));
    await assertOnPaper(printFile(), sheets, { seals: true });
    // no picture of a page: the only images are the image invoices' own
    const imageInvoices = sheets.flatMap((sheet, n) => sheet.slots.filter((slot) => /\.(png|jpg)$/.test(slot.fileName)).map(() => n + 1));
    assert.equal(imageInvoices.length, 2);
    assert.deepEqual(pdfImages(printFile()).map((image) => image.page), imageInvoices);
    assert.deepEqual(await notices(page), []);
  });

  test('merged PDF through the save dialog, "dual", "single" and "quad": A4 pages in their orientation, each invoice in its slot, seals shown, text kept; cancel writes nothing', async () => {
    const { page } = host;
    await ensureSignedIn();
    const firstDialog = saves(host);
    for (const [layout, size] of [['dual', A4_PORTRAIT], ['single', A4_PORTRAIT], ['quad', A4_LANDSCAPE]]) {
      merged.delete(layout);
      const { file, sheets } = await mergedPdf(layout);
      assert.deepEqual(pdfPages(file), Array(SHEETS[layout]).fill(size), layout);
      await assertOnPaper(file, sheets, { seals: true, what: layout });
    }

    const files = readdirSync(work).sort();
    await answer(host, { saveDialog: [''] });
    await page.click('#download-button');
    await waitFor(() => saves(host) === firstDialog + 4, 60000, 'the fourth save dialog');
    await idle(page);
    assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
    assert.deepEqual(readdirSync(work).sort(), files);
    const dialogs = host.records().filter((r) => r.kind === 'save').slice(firstDialog);
    // The days these saves may have been named on (a run can cross midnight).
    const days = new Set([firstSaveDay, isoDay(new Date())]);
    for (const dialog of dialogs) {
      assert.equal(dialog.title, '保存文件');
      assert.deepEqual(dialog.filters, [{ name: 'PDF 文件', pattern: '*.pdf' }]);
      const day = dialog.defaultName.match(/^电子发票合并打印-(\d{4}-\d{2}-\d{2})\.pdf$/)?.[1];
      assert.ok(days.has(day), `${dialog.defaultName} is not named on ${[...days].join(' or ')}`);
    }
    assert.deepEqual(await notices(page), []);
  });

  test('"quad": printed sheets fill their landscape pages, every invoice where the preview puts it; the print is the merged document', async () => {
    const { page } = host;
    const quad = await mergedPdf('quad');
    const sheets = await printedAs('quad');
    assert.deepEqual(pdfPages(printFile()), [A4_LANDSCAPE, A4_LANDSCAPE]);
    assert.deepEqual(await misplaced(printFile(), sheets), []);
    assert.equal(pdfText(printFile()), pdfText(quad.file));
    assert.deepEqual(pdfImages(printFile()), pdfImages(quad.file));
    assert.deepEqual(await notices(page), []);
  });

  test('a device printer gets every page drawn at its resolution, on a whole sheet in the page\'s own orientation', async () => {
    // a landscape "quad" sheet with both pictures, then a portrait "dual" one with the small PNG only
    const [quad, dual] = [await mergedPdf('quad'), await mergedPdf('dual')];
    const mixed = join(work, 'mixed.pdf');
    execFileSync('qpdf', ['--empty', '--pages', quad.file, '1', dual.file, '2', '--', mixed]);
    const rasterPrint = (to, options) => host.page.evaluate((from, out, o) => window.TestHost.RasterPrint(from, out, o), mixed, to, JSON.stringify(options));
    // The printer's resolution, and the pictures it gets: drawn at up to 600 dpi, in grey when grey
    // was chosen, in as few bands as cover the page, each band at most 8 MiB (4 bytes a pixel), or
    // 40 MiB on a page that draws pictures of over two million pixels (every band decodes them
    // again): the "quad" sheet with the JPEG. At 300 dpi the landscape sheet is 3508 × 2480 pixels,
    // 34.8 MB, one band; the portrait one 2480 pixels wide, 844 rows a band, 5 bands. At 600 dpi
    // 7016 × 4961 in bands of 1493 rows, 4; and 4961 wide, 421 rows a band, 17 for its 7016 rows.
    const at300 = [[3508, 2480, 1], [2480, 3508, 5]];
    const at600 = [[7016, 4961, 4], [4961, 7016, 17]];
    for (const [options, drawnDpi, colour, pages] of [
      [{ dpi: 300 }, 300, 'rgb', at300], [{ dpi: 600 }, 600, 'rgb', at600], [{ dpi: 1200 }, 600, 'rgb', at600], [{ dpi: 300, grey: true }, 300, 'gray', at300],
    ]) {
      const what = JSON.stringify(options);
      const rastered = join(work, `rastered-${options.dpi}${options.grey ? '-grey' : ''}.pdf`);
      assert.deepEqual(await rasterPrint(rastered, options), [[1, 2], [2, 2]], what);
      assert.deepEqual(pdfPages(rastered), [A4_LANDSCAPE, A4_PORTRAIT], what);
      assert.deepEqual(await misplaced(rastered, [quad.sheets[0], dual.sheets[1]], 300), [], what);
      assert.equal(pdfText(rastered).trim(), '', `${what}: the pages are pictures`);
      const images = pdfImages(rastered);
      for (const [n, [width, height, bandCount]] of pages.entries()) {
        const bands = images.filter((image) => image.page === n + 1);
        assert.equal(bands.length, bandCount, `${what}: page ${n + 1} in ${bands.length} bands`);
        // the bands cover the page, each but the last reaching one row into the next
        assert.equal(bands.reduce((rows, band) => rows + band.height, 0), height + bands.length - 1, what);
        for (const band of bands) assert.deepEqual([band.width, band.color, band.xppi, band.yppi], [width, colour, drawnDpi, drawnDpi], what);
      }
    }

    // Cancelled after the first page: the job is aborted, nothing is left of it.
    const cancelled = join(work, 'cancelled.pdf');
    assert.deepEqual(await rasterPrint(cancelled, { cancelAfter: 1 }), [[1, 2]]);
    assert.equal(existsSync(cancelled), false);

    // A page that cannot be drawn after one that can: nothing reaches the printer, not even the
    // first page, so that printing again does not print it twice.
    const spoiled = join(work, 'spoiled.pdf');
    const spoiledOut = join(work, 'spoiled-printed.pdf');
    execFileSync('qpdf', ['--empty', '--pages', dual.file, '1', fixture('tiny-page.pdf'), '1', '--', spoiled]);
    const failure = await host.page.evaluate((from, to) => window.TestHost.RasterPrint(from, to, '{}').then(() => null, (e) => e), spoiled, spoiledOut);
    assert.equal(failure, '打印失败');
    assert.equal(existsSync(spoiledOut), false);
  });

  test('workbook through the save dialog: sheet, columns, 20-digit number as text, total in the name; cancel writes nothing', async () => {
    const { page } = host;
    await ensureSignedIn();
    await answer(host, { saveDialog: [saved('stats.xlsx'), ''] });
    rmSync(saved('stats.xlsx'), { force: true });
    const firstDialog = saves(host);
    const before = new Date();
    await page.keyboard.down('Control');
    await page.keyboard.press('e');
    await page.keyboard.up('Control');
    await waitFor(() => existsSync(saved('stats.xlsx')), 60000, 'the workbook');
    const after = new Date();
    await idle(page);
    const dialog = host.records().filter((r) => r.kind === 'save').at(-1);
    assert.deepEqual(dialog.filters, [{ name: 'Excel 文件', pattern: '*.xlsx' }]);
    const pad = (n) => String(n).padStart(2, '0');
    // 1234.50 + 2468.00 (sealed) + 45.00 (PNG) + 10600.00 (JPG); named on the day of the save, which a
    // run across midnight may see change while it waits
    const workbookNames = [before, after].map((now) => `${now.getFullYear()}年${pad(now.getMonth() + 1)}月${pad(now.getDate())}日_总额14,347.50元_发票统计.xlsx`);
    assert.ok(workbookNames.includes(dialog.defaultName), `${dialog.defaultName} is none of ${workbookNames.join(', ')}`);

    const book = XLSX.read(readFileSync(saved('stats.xlsx')), { type: 'buffer' });
    assert.deepEqual(book.SheetNames, ['发票统计']);
    const sheet = book.Sheets['发票统计'];
    const grid = XLSX.utils.sheet_to_json(sheet, { header: 1, defval: null });
    // the eight columns of the code first, as they were, then what the invoice prints
    assert.deepEqual(grid[0], ['备注', '文件名', '发票类型', '发票代码', '发票号码', '金额', '开票日期', '校验码',
      '类别', '销售方名称', '销售方税号', '购买方名称', '购买方税号', '不含税金额', '税额', '价税合计', '项目名称']);
    const names = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => f.name));
    assert.deepEqual(grid.slice(1).map((row) => row[1]), names);
    const normal = grid.findIndex((row) => row[1] === 'invoice-normal.pdf');
    assert.deepEqual(grid[normal].slice(0, 8), ['', 'invoice-normal.pdf', '数电发票(普通发票)', '', '24442000000012345678', 1234.5, '2024-01-05', '']);
    const numberCell = sheet[XLSX.utils.encode_cell({ r: normal, c: 4 })];
    assert.equal(numberCell.t, 's');
    assert.equal(numberCell.v, '24442000000012345678');
    const damaged = grid.find((row) => row[1] === 'damaged.pdf');
    assert.deepEqual(damaged.slice(0, 8), ['', 'damaged.pdf', '', '', '', '', '', '']);
    assert.ok(damaged.slice(8).every((cell) => cell === '' || cell === null), `nothing printed read from a damaged file: ${damaged}`);

    await page.click('#export-data-button');
    await waitFor(() => saves(host) === firstDialog + 2, 60000, 'the cancelled save dialog');
    await idle(page);
    assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
    assert.deepEqual(await notices(page), []);
  });
});

// A CUPS queue takes the merged document itself: a real cupsd on loopback with an IPP Everywhere
// printer (ippeveprinter) behind it that keeps what it receives. Each test chooses its layout and
// its print dialog's choices itself.
describe('printing to a CUPS queue', { skip: printServiceMissing() }, () => {
  let printService;
  let host;
  const received = () => printService.received();

  useApp(async (service) => {
    printService = await startPrintService();
    host = await startHost({ env: printService.env, scenario: { serviceUrl: service.url, printQueue: printService.queue } });
    await signedInWith(host, [
      fixture('invoice-normal.pdf'), fixture('invoice-qr-on-page-2.pdf'), fixture('invoice-seal.pdf'), fixture('invoice.jpg'),
    ], 3);
    return host;
  }, () => printService?.stop());

  // "一键打印" with these choices in the print dialog; the document the printer received for it.
  async function printed(settings) {
    await answer(host, { printSettings: settings });
    const before = received().length;
    await printOnce(host, prints(host) + 1);
    assert.deepEqual(await notices(host.page), []);
    await waitFor(() => received().length === before + 1, 30000, 'the document at the printer');
    return received()[before];
  }

  // The service sets every sheet on A4 as the paper is fed, a landscape one turned a quarter
  // counter-clockwise; turned back, it is the sheet as planned.
  function upright(got, orientation) {
    const document = join(tempDir('tq-e2e-received-'), 'upright.pdf');
    execFileSync('qpdf', [got, ...(orientation === 'landscape' ? ['--rotate=-90:1-z'] : []), document]);
    return document;
  }

  for (const [layout, count, orientation] of [['dual', 3, 'portrait'], ['quad', 2, 'landscape']]) {
    test(`"${layout}": the printer receives the merged PDF, every invoice in place, text as text, no page pictures, two copies`, async () => {
      const { page } = host;
      await showLayout(page, layout, count);
      const got = await printed({ copies: 2 });
      assert.equal(readFileSync(got).subarray(0, 5).toString('latin1'), '%PDF-');
      assert.deepEqual(pdfPages(got), Array(count).fill(A4_PORTRAIT));
      const sheets = await plannedSheets(page);
      const document = upright(got, orientation);
      await assertOnPaper(document, sheets, { what: 'the received document' });
      // the only picture is the JPEG invoice's own, on its sheet
      const jpegSheet = sheets.findIndex((sheet) => sheet.slots.some((slot) => slot.fileName === 'invoice.jpg')) + 1;
      assert.deepEqual(pdfImages(document).map((image) => image.page), [jpegSheet]);
      assert.equal((await printService.jobAttributes(got))?.copies, '2');
    });
  }

  test('a stopped queue: "打印失败：" with the reason in Chinese, and no job left to print later', async () => {
    const { page } = host;
    await answer(host, { printSettings: {} });
    // the jobs before done, so that stopping the queue holds none of them
    await waitFor(() => printService.activeJobs() === '', 60000, 'the earlier jobs to complete');
    printService.disable('maintenance');
    try {
      const jobs = printService.jobCount();
      await printOnce(host, prints(host) + 1);
      assert.deepEqual(await notices(page), ['打印失败：打印机已暂停']);
      assert.equal(printService.jobCount(), jobs);
    } finally {
      printService.enable();
    }
  });

  test('the dialog\'s other choices reach the printer: the chosen sheet alone, in grey, on both sides', async () => {
    const { page } = host;
    await showLayout(page, 'quad', 2);
    const got = await printed({ pages: [[2, 2]], grey: true, duplex: 'long' });
    assert.deepEqual(pdfPages(got), [A4_PORTRAIT]);
    assert.deepEqual(await misplaced(upright(got, 'landscape'), (await plannedSheets(page)).slice(1)), []);
    const { 'print-color-mode': colour, sides } = (await printService.jobAttributes(got)) ?? {};
    assert.deepEqual([colour, sides], ['monochrome', 'two-sided-long-edge']);
  });

  test('a print stopped while it waits in the queue: its job cancelled, nothing of it printed, and printing again prints it once', async () => {
    const { page } = host;
    await showLayout(page, 'dual', 3);
    await answer(host, { printSettings: {} });
    await waitFor(() => printService.activeJobs() === '', 60000, 'the earlier jobs to complete');
    const before = received().length;
    // A job ahead holds the printer for several seconds (the simulated printer takes that long for
    // each job): the print waits behind it, as the host follows it.
    printService.submit(fixture('invoice-normal.pdf'));
    const jobs = printService.jobCount();
    await page.click('#print-button');
    await waitFor(() => printService.jobCount() === jobs + 1, 30000, 'the print in the queue');
    await waitFor(() => page.evaluate(() => document.getElementById('print-button').title === '点击取消打印'), 30000, 'the print button to stop the print');
    await page.click('#print-button');
    await idle(page);
    assert.deepEqual(await notices(page), []);
    // A job not cancelled would still wait in the queue, or have reached the printer.
    await waitFor(() => printService.activeJobs() === '', 60000, 'the queue to empty');
    assert.equal(received().length, before + 1, 'the job ahead alone reached the printer');

    const got = await printed({});
    await waitFor(() => printService.activeJobs() === '', 60000, 'the queue to empty');
    assert.equal(received().length, before + 2, 'one document for the print again');
    assert.deepEqual(pdfPages(got), Array(3).fill(A4_PORTRAIT));
  });
});

describe('a print that does not happen', () => {
  before(() => generateFixtures());
  // No print file: the scripted print dialog is cancelled. A file in a folder that does not exist:
  // the printer cannot write it.
  for (const [what, printToPdf, shown] of [
    ['a cancelled print dialog: nothing printed, no notice', () => undefined, []],
    ['a printer that cannot write its file: "打印失败"', (work) => join(work, 'missing', 'printed.pdf'), ['打印失败']],
  ]) {
    test(what, async () => {
      const service = await startService();
      const work = tempDir('tq-e2e-no-print-');
      const host = await startHost({ scenario: { serviceUrl: service.url, printToPdf: printToPdf(work) } });
      try {
        const { page } = host;
        await signedInWith(host, [fixture('invoice-normal.pdf')], 1);
        await printOnce(host, 1);
        assert.deepEqual(await notices(page), shown);
        assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
        assert.deepEqual(readdirSync(work), []);
      } finally {
        await host.kill();
        host.cleanup();
        service.stop();
      }
    });
  }
});

// What was imported stays imported and one odd file spoils nothing: the sources are moved away after
// the import, and beside good invoices come files qpdf cannot take whole (drawn from the page's
// renderings), a form asking for appearances with a screen-only stamp, 16-bit grey and translucent
// pictures, and pages turned every way, one cropped.
describe('output no file can break', () => {
  const GOOD = ['invoice-normal.pdf', 'invoice-seal.pdf'];
  const DRAWN_FROM_IMAGES = ['deep-tree.pdf', 'resource-chain.pdf', 'damaged-flate.pdf'];
  const ODD = [...DRAWN_FROM_IMAGES, 'need-appearances.pdf', 'rotate-180.pdf', 'rotate-270.pdf', 'rotate-minus-90.pdf',
    'rotate-90-cropped.pdf', 'grey16.png', 'translucent.png'];
  const AS_TEXT = ['24442000000012345678', '24442000000055555555', '24442000000080000004', '24442000000080000007'];
  const AS_PICTURES = ['24442000000080000001', '24442000000080000002', '24442000000080000003'];
  let host;
  let work;

  useApp(async (service) => {
    work = tempDir('tq-e2e-robust-');
    const inbox = join(work, 'in');
    mkdirSync(inbox);
    for (const file of GOOD) copyFileSync(fixture(file), join(inbox, file));
    for (const file of ODD) copyFileSync(fixture(`odd/${file}`), join(inbox, file));
    host = await startHost({ scenario: { serviceUrl: service.url, printToPdf: join(work, 'printed.pdf'), saveDialog: [join(work, 'merged.pdf')] } });
    await signedInWith(host, [...GOOD, ...ODD].map((file) => join(inbox, file)), 6);
    // gone from where they were, as files dragged out of an archive window or off a USB stick
    rmSync(inbox, { recursive: true });
    return host;
  });

  // Poppler leaves a form's widgets off while the form asks for appearances; the sealed invoice
  // has the same page with the seals drawn, as the paper must have them.
  const oddReference = (fileName) => {
    if (fileName === 'need-appearances.pdf') return 'invoice-seal.pdf';
    return ODD.includes(fileName) ? `odd/${fileName}` : fileName;
  };
  const DRAWN_FROM_IMAGES_REFS = DRAWN_FROM_IMAGES.map(oddReference);
  const sheetsWithFixturePaths = (sheets) => sheets.map((sheet) => ({
    ...sheet, slots: sheet.slots.map((slot) => ({ ...slot, fileName: oddReference(slot.fileName) })),
  }));

  // The grey block of a picture on its sheet, read at 100 dpi.
  function blockShade(file, sheets, fileName) {
    const n = sheets.findIndex((sheet) => sheet.slots.some((s) => s.fileName === fileName));
    const slot = sheets[n].slots.find((s) => s.fileName === fileName);
    const raster = rasterPdfPage(file, n + 1);
    const scale = raster.width / sheets[n].width;
    const at = pagePointOnSheet(slot, (GREY_BLOCK[0] + GREY_BLOCK[2]) / 2, (GREY_BLOCK[1] + GREY_BLOCK[3]) / 2);
    return raster.at(Math.round(at.x * scale), Math.round(at.y * scale));
  }

  // Seal red and stamp blue around the centres of the form's seal and its screen-only stamp.
  function formMarks(file, sheets) {
    const n = sheets.findIndex((sheet) => sheet.slots.some((s) => s.fileName === 'need-appearances.pdf'));
    const slot = sheets[n].slots.find((s) => s.fileName === 'need-appearances.pdf');
    const raster = rasterPdfPage(file, n + 1);
    const scale = raster.width / sheets[n].width;
    const count = ([left, top, right, bottom], wanted) => {
      const a = pagePointOnSheet(slot, left / PAGE_WIDTH_PT, top / PAGE_HEIGHT_PT);
      const b = pagePointOnSheet(slot, right / PAGE_WIDTH_PT, bottom / PAGE_HEIGHT_PT);
      let hits = 0;
      for (let y = Math.round(Math.min(a.y, b.y) * scale); y < Math.max(a.y, b.y) * scale; y += 1) {
        for (let x = Math.round(Math.min(a.x, b.x) * scale); x < Math.max(a.x, b.x) * scale; x += 1) if (wanted(raster.at(x, y))) hits += 1;
      }
      return hits;
    };
    return {
      seal: count(SIGNATURE_BOX, isSealRed) > 10,
      screenOnlyStamp: count(NO_PRINT_BOX, ([r, g, b]) => b > 170 && r < 110 && g < 110) > 0,
    };
  }

  async function checkPaper(file) {
    const sheets = await plannedSheets(host.page);
    assert.deepEqual(pdfPages(file), Array(6).fill(A4_PORTRAIT));
    // every invoice within 0.5 mm of where it belongs; the ones drawn from the page's renderings
    // (216 dpi, smoothed again at 100 dpi) within 1 mm
    const allowed = (fileName) => (DRAWN_FROM_IMAGES_REFS.includes(fileName) ? 1 : 0.5);
    assert.deepEqual(await misplaced(file, sheetsWithFixturePaths(sheets), 100, allowed), []);
    const text = pdfText(file);
    for (const words of AS_TEXT) assert.ok(text.includes(words), `"${words}" is text`);
    for (const words of AS_PICTURES) assert.ok(!text.includes(words), `"${words}" is drawn from the page's rendering`);
    assert.deepEqual(formMarks(file, sheets), { seal: true, screenOnlyStamp: false });
    for (const picture of ['grey16.png', 'translucent.png']) {
      const shade = blockShade(file, sheets, picture);
      assert.ok(shade.every((v) => Math.abs(v - 0x80) <= 12), `${picture}: the block is ${shade} on paper, as the page shows it (about 128)`);
    }
  }

  test('the preview shows every page: one the host will not draw (its page tree nested 30 000 deep) is drawn by the page', async () => {
    const { page } = host;
    const count = await page.evaluate(() => document.querySelectorAll('#page-list img.sheet-page').length);
    const sources = {};
    for (let i = 0; i < count; i += 1) {
      const shown = () => page.evaluate((n) => {
        const image = document.querySelectorAll('#page-list img.sheet-page')[n];
        image.scrollIntoView({ block: 'center' });
        const src = String(image.getAttribute('src'));
        const name = window.tqWorkspace.state.files.find((f) => f.localFileId === image.dataset.record)?.name;
        return { name, from: src.startsWith('blob:') ? 'page' : src.startsWith('/page-images/') ? 'host' : src, loaded: image.complete && image.naturalWidth > 0 };
      }, i);
      await waitFor(async () => (await shown()).loaded, 30000, `page image ${i}`);
      const { name, from } = await shown();
      sources[name] = from;
    }
    assert.deepEqual([sources['deep-tree.pdf'], sources['resource-chain.pdf'], sources['invoice-normal.pdf']], ['page', 'host', 'host']);
  });

  test('the merged PDF has every invoice where it belongs, the odd ones drawn from the page\'s renderings', async () => {
    const { page } = host;
    await page.click('#download-button');
    await waitFor(() => existsSync(join(work, 'merged.pdf')), 120000, 'the merged PDF');
    await idle(page);
    await checkPaper(join(work, 'merged.pdf'));
    assert.deepEqual(await notices(page), []);
  });

  test('printing gives the same paper, and the program is still there', async () => {
    const { page } = host;
    await printOnce(host, 1);
    await checkPaper(join(work, 'printed.pdf'));
    assert.deepEqual(await notices(page), []);
    assert.equal(await page.evaluate(() => window.tqWorkspace.state.files.length), GOOD.length + ODD.length);
  });
});

describe('an OFD invoice', () => {
  let host;
  let work;

  useApp(async (service) => {
    work = tempDir('tq-e2e-ofd-');
    host = await startHost({ scenario: { serviceUrl: service.url, saveDialog: [join(work, 'merged.pdf')] } });
    await signedInWith(host, [fixture('ofd/invoice.ofd'), fixture('invoice-normal.pdf')], 1);
    return host;
  });

  test('is read for its QR code, shown and merged as vector pages: its text text, its seal red on paper', async () => {
    const { page } = host;
    const manifest = JSON.parse(readFileSync(fixture('manifest.json'), 'utf8'));
    const ofd = manifest.fixtures.find((item) => item.file === 'ofd/invoice.ofd');
    const record = await page.evaluate(() => {
      const found = window.tqWorkspace.state.files.find((f) => f.name === 'invoice.ofd');
      return { format: found.format, ext: found.ext, pages: found.pages.length, fields: {
        recognitionStatus: found.recognitionStatus, invoiceType: found.invoiceType, invoiceNumber: found.invoiceNumber,
        invoiceAmount: found.invoiceAmount, invoiceDate: found.invoiceDate, qrRawText: found.qrRawText,
      } };
    });
    assert.deepEqual([record.format, record.ext, record.pages], ['ofd', 'pdf', 1]);
    for (const [key, value] of Object.entries(record.fields)) assert.deepEqual(value, ofd.expect[key], key);
    await page.click('#download-button');
    await waitFor(() => existsSync(join(work, 'merged.pdf')), 120000, 'the merged PDF');
    await idle(page);
    const text = pdfText(join(work, 'merged.pdf'));
    for (const words of [ofd.expect.invoiceNumber, '广州样例信息技术有限公司', '24442000000012345678']) assert.ok(text.includes(words), `"${words}" is text`);
    const raster = rasterPdfPage(join(work, 'merged.pdf'), 1);
    let red = 0;
    for (let y = 0; y < raster.height; y += 2) for (let x = 0; x < raster.width; x += 2) if (isSealRed(raster.at(x, y))) red += 1;
    assert.ok(red > 50, `the OFD's seal is on paper (${red} red samples)`);
    assert.deepEqual(await notices(page), []);
  });
});

describe('the summary sheet', () => {
  let host;
  let work;

  useApp(async (service) => {
    work = tempDir('tq-e2e-summary-');
    host = await startHost({ scenario: { serviceUrl: service.url, saveDialog: [join(work, 'merged.pdf')], printToPdf: join(work, 'printed.pdf') } });
    await signedInWith(host, ['fields/shudian.pdf', 'fields/older.pdf', 'fields/railway.pdf'].map(fixture), 2);
    return host;
  });

  test('"附汇总表": the first page of the preview, the merged PDF and the print; its text and totals read back, its font embedded', async () => {
    const { page } = host;
    await page.click('#summary-toggle');
    await waitForSheets(page, 3, 'portrait');
    const first = await page.evaluate(() => Array.from(document.querySelectorAll('#page-list .a4-paper'))[0].textContent);
    assert.ok(first.includes('发票汇总表') && first.includes('合计 3张'), first);
    await page.click('#download-button');
    await waitFor(() => existsSync(join(work, 'merged.pdf')), 120000, 'the merged PDF');
    await idle(page);
    const file = join(work, 'merged.pdf');
    const summary = execFileSync('pdftotext', ['-layout', '-f', '1', '-l', '1', file, '-'], { encoding: 'utf8' });
    // 数电 1,234.50 (1,164.62 + 69.88), older 1,060.00 (1,000.00 + 60.00), the ticket's 354.00.
    for (const words of ['发票汇总表', '广州样例信息技术有限公司', '24442000000012345678', '小计（发票）2张', '2,164.62', '129.88',
      '2,294.50', '小计（火车票）1张', '354.00', '合计 3张', '2,648.50', '报销人：', '审核人：']) assert.ok(summary.includes(words), `"${words}" on the summary:\n${summary}`);
    const fonts = execFileSync('pdffonts', [file], { encoding: 'utf8' });
    assert.match(fonts, /[A-Z]{6}\+NotoSansCJKsc-Regular\s+CID Type 0C \(OT\)\s+Identity-H\s+yes yes yes/);
    assert.equal(execFileSync('pdfinfo', [file], { encoding: 'utf8' }).match(/Pages:\s+(\d+)/)[1], '3');
    await printOnce(host, 1);
    const printed = execFileSync('pdftotext', ['-layout', '-f', '1', '-l', '1', join(work, 'printed.pdf'), '-'], { encoding: 'utf8' });
    assert.ok(printed.includes('发票汇总表') && printed.includes('2,648.50'), printed);
    assert.deepEqual(await notices(page), []);
  });
});
