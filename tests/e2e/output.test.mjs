// Output in the real app: printing into the e2e host's PDF (signed out first, then signed in through
// the reference service), the merged PDF and the statistics workbook through the scripted save
// dialog, checked with pdfinfo/pdftoppm and read back with SheetJS.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import * as XLSX from 'xlsx';
import { BUILD, freePort, startHost, tempDir, waitFor, sleep } from './lib/host.mjs';
import { dividerLines, renderPage } from './lib/pixels.mjs';
import { generateFixtures, OUT_DIR } from '../fixtures/generate.mjs';

const fixture = (file) => join(OUT_DIR, file);

// The reference service; every login session is confirmed at its first poll, as a phone would.
async function startService() {
  const port = await freePort();
  const proc = spawn(join(BUILD, 'tq-devservice'), ['--port', String(port), '--data-dir', tempDir('tq-e2e-svc-'), '--auto-confirm-after', '1'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/healthz`)).ok, 15000, 'the reference service');
  return { url, stop: () => proc.kill('SIGTERM') };
}

// Page sizes in points, one entry per page.
function pdfPages(file) {
  const out = execFileSync('pdfinfo', ['-f', '1', '-l', '999', file], { encoding: 'utf8' });
  const pages = Number(/^Pages:\s+(\d+)/m.exec(out)[1]);
  const sizes = [...out.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)].map((m) => [Math.round(m[1]), Math.round(m[2])]);
  assert.equal(sizes.length, pages);
  return sizes;
}
const A4_PORTRAIT = [595, 842];
const A4_LANDSCAPE = [842, 595];

// Share of dark pixels in the top and bottom half of one page, rendered small in grey.
function inkByHalf(file, pageNo) {
  const pgm = execFileSync('pdftoppm', ['-f', String(pageNo), '-l', String(pageNo), '-r', '24', '-gray', file]);
  // binary PGM: "P5\n<w> <h>\n255\n" then pixels
  const header = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.subarray(0, 40).toString('latin1'));
  const [width, height] = [Number(header[1]), Number(header[2])];
  const pixels = pgm.subarray(header[0].length);
  const share = (from, to) => {
    let dark = 0;
    for (let i = from * width; i < to * width; i += 1) if (pixels[i] < 160) dark += 1;
    return dark / ((to - from) * width);
  };
  return { top: share(0, Math.floor(height / 2)), bottom: share(Math.ceil(height / 2), height) };
}

// Where the sheet's dividers lie on a printed page, against where the sheet puts them on A4 (its
// 48-unit margin of 2480 is 4.07 mm; the middle of 210 × 297 mm), within half a millimetre: the
// sheet fills the whole sheet of paper, in the page's own orientation.
const near = (actual, expected, what, tolerance = 0.5) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual.toFixed(2)} mm, expected ${expected.toFixed(2)} mm`);
function assertDualDivider(file, pageNo) {
  const lines = dividerLines(renderPage(file, pageNo, 100));
  assert.equal(lines.horizontal.length, 1, `one horizontal divider on page ${pageNo}: ${JSON.stringify(lines)}`);
  assert.equal(lines.vertical.length, 0, `no vertical divider on page ${pageNo}: ${JSON.stringify(lines)}`);
  const [line] = lines.horizontal;
  near(line.y, (297 * 2481) / 4961, `page ${pageNo} divider from the top`);
  near(line.x1, (210 * 68) / 3508, `page ${pageNo} divider's left end`);
  near(line.x2, (210 * 3440) / 3508, `page ${pageNo} divider's right end`);
}
function assertQuadDividers(file, pageNo) {
  const lines = dividerLines(renderPage(file, pageNo, 100));
  assert.equal(lines.horizontal.length, 1, `one horizontal divider on page ${pageNo}: ${JSON.stringify(lines)}`);
  assert.equal(lines.vertical.length, 1, `one vertical divider on page ${pageNo}: ${JSON.stringify(lines)}`);
  const [across] = lines.horizontal;
  const [down] = lines.vertical;
  near(across.y, 105, `page ${pageNo} horizontal divider from the top`);
  near(across.x1, (297 * 68) / 4961, `page ${pageNo} horizontal divider's left end`);
  near(across.x2, (297 * 4893) / 4961, `page ${pageNo} horizontal divider's right end`);
  near(down.x, (297 * 2481) / 4961, `page ${pageNo} vertical divider from the left`);
  near(down.y1, (210 * 68) / 3508, `page ${pageNo} vertical divider's top end`);
  near(down.y2, (210 * 3440) / 3508, `page ${pageNo} vertical divider's bottom end`);
}

async function watchNotices(page) {
  await page.evaluate(() => {
    window.__notices = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) if (node.classList?.contains('global-notice')) window.__notices.push(node.textContent);
      }
    }).observe(document.getElementById('global-notice-host'), { childList: true });
  });
}
const notices = (page) => page.evaluate(() => window.__notices.splice(0));

async function waitForSheets(page, count, orientation) {
  await waitFor(() => page.evaluate((n, o) => {
    const { state } = window.tqWorkspace;
    return !state.isUploading && !state.isRecognizing && state.previewPages.length === n
      && state.previewPages.every((s) => s.orientation === o);
  }, count, orientation), 120000, `${count} ${orientation} sheets`);
}

async function chooseLayout(page, value) {
  await page.click('.custom-select-trigger--layout');
  await page.click(`.custom-select-options--layout .custom-select-option[data-value="${value}"]`);
}

const captions = (page) => page.evaluate(() => ['download-button', 'print-button', 'export-data-button']
  .map((id) => document.getElementById(id).textContent.trim()));

const idle = (page) => waitFor(() => page.evaluate(() => {
  const { state } = window.tqWorkspace;
  return !state.isPrinting && !state.isDownloading && !state.isExporting;
}), 240000, 'the output operation to end');

describe('printing and export', () => {
  let service;
  let host;
  let work;
  const printFile = () => join(work, 'printed.pdf');
  const saved = (name) => join(work, name);

  before(async () => {
    await generateFixtures();
    service = await startService();
    work = tempDir('tq-e2e-output-');
    host = await startHost({
      scenario: {
        serviceUrl: service.url,
        printToPdf: join(work, 'printed.pdf'),
        saveDialog: [saved('dual.pdf'), saved('quad.pdf'), '', saved('stats.xlsx'), ''],
      },
    });
    const { page } = host;
    await waitFor(() => page.evaluate(() => !!window.tqWorkspace), 20000, 'the workspace start-up');
    await watchNotices(page);
    // 1 + 2 + 2 pages (the same two-page file twice), and a damaged file that stays in the list:
    // five pages, three "dual" sheets; only the first invoice has an amount (1234.50).
    await page.evaluate((paths) => window.tqWorkspace.services.files.handleDroppedPaths(paths), [
      fixture('invoice-normal.pdf'), fixture('invoice-qr-on-page-2.pdf'), fixture('invoice-qr-on-page-2.pdf'), fixture('damaged.pdf'),
    ]);
    await waitForSheets(page, 3, 'portrait');
    await notices(page);
  });
  after(async () => {
    await host?.kill();
    host?.cleanup();
    service?.stop();
  });

  test('signed out: "一键打印" brings up the sign-in overlay and prints nothing; once confirmed it prints', async () => {
    const { page } = host;
    await page.click('#print-button');
    await waitFor(() => page.evaluate(() => !document.getElementById('auth-shell').classList.contains('hidden')), 10000, 'the sign-in overlay');
    assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
    assert.equal(host.records().filter((r) => r.kind === 'print').length, 0);
    assert.equal(existsSync(printFile()), false);
    // the page polls the session; the service confirms it at the first poll
    await waitFor(() => page.evaluate(() => document.getElementById('auth-shell').classList.contains('hidden')
      && window.tqWorkspace.state.auth.status?.authorized === true), 15000, 'the sign-in');
    assert.deepEqual(await notices(page), []);
  });

  test('"dual", three sheets: three portrait A4 pages, the last with one invoice; the print root is emptied after', async () => {
    const { page } = host;
    await page.click('#print-button');
    await waitFor(() => host.records().filter((r) => r.kind === 'print').length === 1, 60000, 'the print request');
    await idle(page);
    assert.deepEqual(pdfPages(printFile()), [A4_PORTRAIT, A4_PORTRAIT, A4_PORTRAIT]);
    // the sheets were printed, not the workspace: invoice ink on top, the last sheet's lower half empty
    const first = inkByHalf(printFile(), 1);
    const last = inkByHalf(printFile(), 3);
    assert.ok(first.top > 0.01 && first.bottom > 0.001, `sheet 1: ${JSON.stringify(first)}`);
    assert.ok(last.top > 0.01 && last.bottom < 0.0005, `sheet 3: ${JSON.stringify(last)}`);
    // at full page: the divider in the middle of the paper, spanning it but for the sheet's margins
    for (const pageNo of [1, 2, 3]) assertDualDivider(printFile(), pageNo);
    await waitFor(() => page.evaluate(() => document.getElementById('hostview-print-root').childElementCount === 0
      && !document.body.classList.contains('printing')
      && document.getElementById('print-page-style').textContent === ''), 5000, 'the print clean-up');
    assert.deepEqual(await notices(page), []);
  });

  test('merged PDF through the save dialog: one A4 page per sheet in its orientation; cancel writes nothing', async () => {
    const { page } = host;
    await page.click('#download-button');
    await waitFor(() => existsSync(saved('dual.pdf')), 240000, 'the dual PDF');
    await idle(page);
    assert.deepEqual(pdfPages(saved('dual.pdf')), [A4_PORTRAIT, A4_PORTRAIT, A4_PORTRAIT]);
    const sheet3 = inkByHalf(saved('dual.pdf'), 3);
    assert.ok(sheet3.top > 0.01 && sheet3.bottom < 0.0005, JSON.stringify(sheet3));

    await chooseLayout(page, 'quad');
    await waitForSheets(page, 2, 'landscape');
    await page.click('#download-button');
    await waitFor(() => existsSync(saved('quad.pdf')), 240000, 'the quad PDF');
    await idle(page);
    assert.deepEqual(pdfPages(saved('quad.pdf')), [A4_LANDSCAPE, A4_LANDSCAPE]);

    await page.click('#download-button');
    await waitFor(() => host.records().filter((r) => r.kind === 'save').length === 3, 240000, 'the third save dialog');
    await idle(page);
    assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
    const dialogs = host.records().filter((r) => r.kind === 'save');
    const today = new Date().toISOString().slice(0, 10);
    for (const dialog of dialogs) {
      assert.equal(dialog.title, '保存文件');
      assert.deepEqual(dialog.filters, [{ name: 'PDF 文件', pattern: '*.pdf' }]);
      assert.match(dialog.defaultName, /^电子发票合并打印-\d{4}-\d{2}-\d{2}\.pdf$/);
    }
    assert.ok(dialogs.some((d) => d.defaultName === `电子发票合并打印-${today}.pdf`));
    assert.deepEqual(await notices(page), []);
  });

  test('"quad": printing gives landscape A4 pages filled by their sheets', async () => {
    const { page } = host;
    const before = statSync(printFile()).mtimeMs;
    await page.click('#print-button');
    await waitFor(() => host.records().filter((r) => r.kind === 'print').length === 2, 60000, 'the print request');
    await idle(page);
    assert.ok(statSync(printFile()).mtimeMs > before);
    assert.deepEqual(pdfPages(printFile()), [A4_LANDSCAPE, A4_LANDSCAPE]);
    // the dividers cross at the centre and reach within the sheet's margins of all four edges
    for (const pageNo of [1, 2]) assertQuadDividers(printFile(), pageNo);
  });

  test('workbook through the save dialog: sheet, columns, 20-digit number as text, total in the name; cancel writes nothing', async () => {
    const { page } = host;
    await page.keyboard.down('Control');
    await page.keyboard.press('e');
    await page.keyboard.up('Control');
    await waitFor(() => existsSync(saved('stats.xlsx')), 60000, 'the workbook');
    await idle(page);
    const dialog = host.records().filter((r) => r.kind === 'save').at(-1);
    assert.deepEqual(dialog.filters, [{ name: 'Excel 文件', pattern: '*.xlsx' }]);
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    assert.equal(dialog.defaultName, `${now.getFullYear()}年${pad(now.getMonth() + 1)}月${pad(now.getDate())}日_总额1,234.50元_发票统计.xlsx`);

    const book = XLSX.read(readFileSync(saved('stats.xlsx')), { type: 'buffer' });
    assert.deepEqual(book.SheetNames, ['发票统计']);
    const sheet = book.Sheets['发票统计'];
    const grid = XLSX.utils.sheet_to_json(sheet, { header: 1, defval: null });
    assert.deepEqual(grid[0], ['备注', '文件名', '发票类型', '发票代码', '发票号码', '金额', '开票日期', '校验码']);
    const names = await page.evaluate(() => window.tqWorkspace.state.files.map((f) => f.name));
    assert.deepEqual(grid.slice(1).map((row) => row[1]), names);
    const normal = grid.findIndex((row) => row[1] === 'invoice-normal.pdf');
    assert.deepEqual(grid[normal], ['', 'invoice-normal.pdf', '通行费电子普通发票', '', '24442000000012345678', 1234.5, '2024-01-05', '']);
    const numberCell = sheet[XLSX.utils.encode_cell({ r: normal, c: 4 })];
    assert.equal(numberCell.t, 's');
    assert.equal(numberCell.v, '24442000000012345678');
    const damaged = grid.find((row) => row[1] === 'damaged.pdf');
    assert.deepEqual(damaged, ['', 'damaged.pdf', '', '', '', '', '', '']);

    await page.click('#export-data-button');
    await waitFor(() => host.records().filter((r) => r.kind === 'save').length === 5, 60000, 'the cancelled save dialog');
    await idle(page);
    await sleep(200);
    assert.deepEqual(await captions(page), ['下载PDF', '一键打印', '导出表格']);
    assert.deepEqual(await notices(page), []);
  });
});
