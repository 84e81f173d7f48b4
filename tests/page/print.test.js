// @vitest-environment happy-dom
// Printing: the print document and page style built from the sheets, the sign-in gate first, the
// busy flag, the host call after the document is in place, and the clean-up tied to its own print.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { PRINT_CLEANUP_DELAY_MS, createPrinting, printDocumentHtml, printPageStyleText } from '../../frontend/src/print.js';
import { createTestContext } from './support/workspace-dom.js';
import { planSheets } from '../../frontend/src/compose.js';
import { CONSTANTS } from '../../frontend/src/constants.js';

// One sheet of the layout of its orientation, holding page n (and a second page on a "dual" sheet).
const sheet = (n, orientation = 'portrait', src = `blob:app://local/page-${n}`) => {
  const pages = [{ src, pageWidth: 684, pageHeight: 396 }, { src: `${src}-b`, pageWidth: 684, pageHeight: 396 }];
  return planSheets(orientation === 'landscape' ? 'quad' : 'dual', pages, CONSTANTS)[0];
};

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function setup({ signedIn = true, print } = {}) {
  // Every print schedules the clean-up of the shared document; on the fake clock it cannot outlive
  // its test and empty the print root of a later one.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  const toolbar = [];
  const notices = [];
  const ctx = createTestContext({
    auth: { ensureAuthorizedAction: vi.fn(async () => signedIn) },
    notice: { error: (message) => notices.push(message) },
  });
  ctx.services.queue = { renderToolbarState: () => toolbar.push(ctx.state.isPrinting) };
  // What the web view would print: the document as it stands when the host is asked.
  const printed = [];
  ctx.apis.PrintPreviewWindow = vi.fn(async () => {
    printed.push({
      style: document.getElementById('print-page-style').textContent,
      pages: Array.from(document.querySelectorAll('#hostview-print-root > div')).map((div) => div.dataset.orientation),
      printing: document.body.classList.contains('printing'),
    });
    if (print) await print();
  });
  const printing = createPrinting(ctx);
  return { ctx, printing, toolbar, notices, printed };
}

const printRoot = () => document.getElementById('hostview-print-root');

afterEach(() => vi.useRealTimers());

describe('print document', () => {
  test('the page style takes its orientation from the first sheet', () => {
    expect(printPageStyleText([sheet(1, 'landscape'), sheet(2)])).toBe(
      '@page{size:A4 landscape;margin:0;} body{margin:0;background:#fff;} #hostview-print-root{padding:0;background:#fff;}',
    );
    expect(printPageStyleText([sheet(1), sheet(2, 'landscape')])).toContain('size:A4 portrait;');
    expect(printPageStyleText([])).toContain('size:A4 portrait;');
  });

  test('"dual" with three sheets: three portrait A4 boxes, page breaks after the first two only', () => {
    const root = document.createElement('div');
    root.innerHTML = printDocumentHtml([sheet(1), sheet(2), sheet(3)], 1);
    const blocks = Array.from(root.children);
    expect(blocks.map((b) => b.getAttribute('style'))).toEqual([
      'page-break-after:always;padding:0;display:flex;justify-content:center;',
      'page-break-after:always;padding:0;display:flex;justify-content:center;',
      'padding:0;display:flex;justify-content:center;',
    ]);
    expect(blocks.map((b) => b.dataset.orientation)).toEqual(['portrait', 'portrait', 'portrait']);
    for (const [i, block] of blocks.entries()) {
      expect(block.firstElementChild.getAttribute('style')).toBe(
        'width:210mm;height:297mm;max-height:100vh;overflow:hidden;display:flex;justify-content:center;align-items:flex-start;background:#fff;',
      );
      // the sheet box: the page's width at zoom 1, A4 proportions, holding the sheet's pages and divider
      const box = block.firstElementChild.firstElementChild;
      expect(box.getAttribute('style')).toBe('position:relative;flex:none;width:100%;aspect-ratio:3508/4961;');
      expect(Array.from(box.querySelectorAll('img'), (img) => img.getAttribute('src'))).toEqual([`blob:app://local/page-${i + 1}`, `blob:app://local/page-${i + 1}-b`]);
      expect(box.querySelectorAll('.sheet-divider')).toHaveLength(1);
    }
  });

  test.each([
    [1.5, 'width:150%;'],
    [0.5, 'width:50%;'],
    [0.7000000000000001, 'width:70%;'],
    [Number.NaN, 'width:100%;'],
  ])('zoom %s gives the sheet %s of the page width', (zoom, width) => {
    const root = document.createElement('div');
    root.innerHTML = printDocumentHtml([sheet(1, 'landscape')], zoom);
    expect(root.firstElementChild.firstElementChild.firstElementChild.getAttribute('style')).toBe(`position:relative;flex:none;${width}aspect-ratio:4961/3508;`);
    expect(root.firstElementChild.firstElementChild.getAttribute('style')).toMatch(/^width:297mm;height:210mm;max-height:100vh;overflow:hidden;/);
  });

  test('a page address cannot break out of the image element', () => {
    const root = document.createElement('div');
    root.innerHTML = printDocumentHtml([sheet(1, 'portrait', 'x" onerror="alert(1)')], 1);
    const img = root.querySelector('img');
    expect(img.getAttribute('src')).toBe('x" onerror="alert(1)');
    expect(img.hasAttribute('onerror')).toBe(false);
  });
});

describe('printPreview', () => {
  test('prints the laid-out document once, then empties it 1000 ms after the host call returned', async () => {
    const { ctx, printing, toolbar, printed } = setup();
    ctx.state.previewPages = [sheet(1, 'landscape'), sheet(2, 'landscape')];
    await printing.printPreview();
    expect(printed).toEqual([{
      style: '@page{size:A4 landscape;margin:0;} body{margin:0;background:#fff;} #hostview-print-root{padding:0;background:#fff;}',
      pages: ['landscape', 'landscape'],
      printing: true,
    }]);
    expect(toolbar).toEqual([true, false]);
    expect(ctx.state.isPrinting).toBe(false);
    vi.advanceTimersByTime(PRINT_CLEANUP_DELAY_MS - 1);
    expect(printRoot().children.length).toBe(2);
    expect(document.body.classList.contains('printing')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(printRoot().innerHTML).toBe('');
    expect(document.getElementById('print-page-style').textContent).toBe('');
    expect(document.body.classList.contains('printing')).toBe(false);
  });

  test('signed out: the gate answers, nothing is printed and no busy state is entered', async () => {
    const { ctx, printing, toolbar, printed } = setup({ signedIn: false });
    ctx.state.previewPages = [sheet(1)];
    await printing.printPreview();
    expect(ctx.services.auth.ensureAuthorizedAction).toHaveBeenCalledTimes(1);
    expect(printed).toEqual([]);
    expect(toolbar).toEqual([]);
    expect(printRoot().innerHTML).toBe('');
  });

  test.each([
    ['no sheets', (state) => { state.previewPages = []; }],
    ['a PDF being written', (state) => { state.isDownloading = true; }],
    ['a workbook being written', (state) => { state.isExporting = true; }],
    ['a print under way', (state) => { state.isPrinting = true; }],
  ])('%s: returns at once without asking the gate', async (_, arrange) => {
    const { ctx, printing, printed } = setup();
    ctx.state.previewPages = [sheet(1)];
    arrange(ctx.state);
    await printing.printPreview();
    expect(ctx.services.auth.ensureAuthorizedAction).not.toHaveBeenCalled();
    expect(printed).toEqual([]);
  });

  test('an import under way does not stop a print', async () => {
    const { ctx, printing, printed } = setup();
    ctx.state.previewPages = [sheet(1)];
    ctx.state.isUploading = true;
    await printing.printPreview();
    expect(printed.length).toBe(1);
  });

  test.each([
    ['an invalid sheet record', (ctx) => { ctx.state.previewPages = [sheet(1), null]; }, '预览页面数据无效'],
    ['a failing host call', (ctx) => { ctx.apis.PrintPreviewWindow = async () => { throw '打印失败'; }; }, '打印失败'],
    ['a failure in English', (ctx) => { ctx.apis.PrintPreviewWindow = async () => { throw new Error('Printing failed'); }; }, '打印失败'],
  ])('%s: error notice, flag cleared, clean-up still scheduled', async (_, arrange, message) => {
    const { ctx, printing, notices, toolbar } = setup();
    ctx.state.previewPages = [sheet(1)];
    arrange(ctx);
    document.body.classList.add('printing');
    await printing.printPreview();
    expect(notices).toEqual([message]);
    expect(toolbar).toEqual([true, false]);
    expect(ctx.state.isPrinting).toBe(false);
    vi.advanceTimersByTime(PRINT_CLEANUP_DELAY_MS);
    expect(document.body.classList.contains('printing')).toBe(false);
  });

  test('print root missing: nothing printed, no notice', async () => {
    const { ctx, printing, notices, printed } = setup();
    ctx.state.previewPages = [sheet(1)];
    printRoot().remove();
    await printing.printPreview();
    expect(printed).toEqual([]);
    expect(notices).toEqual([]);
    expect(ctx.state.isPrinting).toBe(false);
  });

  test('a print started soon after another is not emptied by the earlier clean-up', async () => {
    const second = deferred();
    let calls = 0;
    const { ctx, printing } = setup({ print: () => { calls += 1; return calls === 2 ? second.promise : undefined; } });
    ctx.state.previewPages = [sheet(1)];
    await printing.printPreview();
    vi.advanceTimersByTime(600);
    ctx.state.previewPages = [sheet(1), sheet(2)];
    const running = printing.printPreview();
    await vi.waitFor(() => expect(calls).toBe(2));
    // the first print's clean-up would have fired here
    vi.advanceTimersByTime(PRINT_CLEANUP_DELAY_MS);
    expect(printRoot().children.length).toBe(2);
    expect(document.body.classList.contains('printing')).toBe(true);
    second.resolve();
    await running;
    vi.advanceTimersByTime(PRINT_CLEANUP_DELAY_MS);
    expect(printRoot().innerHTML).toBe('');
  });
});
