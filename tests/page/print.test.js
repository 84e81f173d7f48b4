// Printing: the sign-in gate first, the sheet plan sent to the host (and again with the page's own
// renderings of files the host cannot take apart), the busy flag and the failure notice.
import { beforeAll, describe, expect, test, vi } from 'vitest';
import { createCanvas } from '@napi-rs/canvas';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { createAppState } from '../../frontend/src/workspace/state.js';
import { planSheets } from '../../frontend/src/output/compose.js';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import { createPrinting } from '../../frontend/src/output/print.js';

beforeAll(() => installCanvasPlatform());

function deferred() {
  let resolve;
  const promise = new Promise((res) => { resolve = res; });
  return { promise, resolve };
}

// A page of a picture invoice of one colour (its file is drawn for the host when asked).
function picturePage(fileId, pageNo, width, height, color) {
  const canvas = createCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = color;
  context.fillRect(0, 0, width, height);
  const file = new File([canvas.toBuffer('image/png')], `${color}.png`, { type: 'image/png' });
  return { key: `${fileId}:${pageNo}`, kind: 'image', fileName: file.name, file, fileId, pageNo, pageWidth: width, pageHeight: height };
}

const invoicePage = (fileId, pageNo) => ({ key: `${fileId}:${pageNo}`, kind: 'pdf', fileName: `${fileId}.pdf`, fileId, pageNo, pageWidth: 684, pageHeight: 396 });

// What the host answers to each PrintMergedPdf call, in order (default: printed); an answer may be
// a promise, to hold the call.
function setup({ signedIn = true, answers = [] } = {}) {
  const toolbar = [];
  const notices = [];
  const plans = [];
  const state = createAppState();
  const ctx = {
    state,
    apis: {
      CancelPrint: vi.fn(async () => {}),
      PrintMergedPdf: vi.fn(async (plan) => {
        plans.push(JSON.parse(plan));
        const answer = await answers.shift();
        if (answer instanceof Error) throw answer.message;
        return answer ?? { needImages: [] };
      }),
    },
    services: {
      auth: { ensureAuthorizedAction: vi.fn(async () => signedIn) },
      notice: { error: (message) => notices.push(message) },
      toolbar: { renderToolbarState: () => toolbar.push(state.isPrinting) },
    },
  };
  return { ctx, state, printing: createPrinting(ctx), toolbar, notices, plans };
}

describe('printPreview', () => {
  test('while the host sends, its progress is shown and the print button stops the print', async () => {
    const held = deferred();
    const { ctx, state, printing, notices, plans } = setup({ answers: [held.promise] });
    state.previewPages = planSheets('dual', [invoicePage('f1', 1)], CONSTANTS);
    const printed = printing.printPreview();
    await vi.waitFor(() => expect(plans).toHaveLength(1));
    printing.applyPrintProgress({ sent: 1, total: 2 });
    expect(state.printProgress).toEqual({ sent: 1, total: 2 });
    await printing.printPreview();
    expect(ctx.apis.CancelPrint).toHaveBeenCalledTimes(1);
    expect(plans).toHaveLength(1);
    held.resolve({ needImages: [] });
    await printed;
    expect([state.isPrinting, state.printProgress, notices]).toEqual([false, null, []]);
    printing.applyPrintProgress({ sent: 2, total: 2 });  // late: no print under way
    expect(state.printProgress).toBe(null);
  });

  test('the host gets the sheet plan once: A4 pages in each sheet\'s orientation, slots by file id and page', async () => {
    const { state, printing, toolbar, notices, plans } = setup();
    state.previewPages = planSheets('dual', [invoicePage('f1', 1), invoicePage('f1', 2), invoicePage('f2', 1)], CONSTANTS)
      .concat(planSheets('quad', [invoicePage('f3', 1)], CONSTANTS));
    await printing.printPreview();
    expect(notices).toEqual([]);
    expect(plans).toHaveLength(1);
    const { sheets } = plans[0];
    expect(sheets.map((sheet) => [sheet.width, sheet.height])).toEqual([[595.28, 841.89], [595.28, 841.89], [841.89, 595.28]]);
    expect(sheets.map((sheet) => sheet.slots.map((slot) => `${slot.file}:${slot.page}`))).toEqual([['f1:1', 'f1:2'], ['f2:1'], ['f3:1']]);
    expect(sheets.map((sheet) => sheet.lines.length)).toEqual([1, 1, 2]);
    expect(sheets.flatMap((sheet) => sheet.slots).some((slot) => 'image' in slot)).toBe(false);
    expect(toolbar).toEqual([true, false]);
  });

  test('a file the host cannot take apart goes again with the page\'s own images of its pages only', async () => {
    const { state, printing, notices, plans } = setup({ answers: [{ needImages: ['f2'] }] });
    state.previewPages = planSheets('dual', [invoicePage('f1', 1), picturePage('f2', 1, 68, 40, '#c81e1e')], CONSTANTS);
    await printing.printPreview();
    expect(notices).toEqual([]);
    expect(plans).toHaveLength(2);
    const slots = plans[1].sheets.flatMap((sheet) => sheet.slots);
    expect(slots.map((slot) => 'image' in slot)).toEqual([false, true]);
    expect(Buffer.from(slots[1].image, 'base64').subarray(1, 4).toString()).toBe('PNG');
  });

  test('busy while the host prints: a second click sends nothing, the flag clears when the host answers', async () => {
    const held = deferred();
    const { state, printing, toolbar, plans } = setup({ answers: [held.promise] });
    state.previewPages = planSheets('single', [invoicePage('f1', 1)], CONSTANTS);
    const running = printing.printPreview();
    await vi.waitFor(() => expect(plans).toHaveLength(1));
    expect(state.isPrinting).toBe(true);
    await printing.printPreview();
    expect(plans).toHaveLength(1);
    held.resolve({ needImages: [] });
    await running;
    expect(state.isPrinting).toBe(false);
    expect(toolbar).toEqual([true, false]);
  });

  test('signed out: the gate answers, nothing is sent and no busy state is entered', async () => {
    const { ctx, state, printing, toolbar, plans, notices } = setup({ signedIn: false });
    state.previewPages = planSheets('single', [invoicePage('f1', 1)], CONSTANTS);
    await printing.printPreview();
    expect(ctx.services.auth.ensureAuthorizedAction).toHaveBeenCalledTimes(1);
    expect([plans, toolbar, notices]).toEqual([[], [], []]);
  });

  test.each([
    ['no sheets', (state) => { state.previewPages = []; }],
    ['a PDF being written', (state) => { state.isDownloading = true; }],
    ['a workbook being written', (state) => { state.isExporting = true; }],
    ['a print under way', (state) => { state.isPrinting = true; }],
  ])('%s: returns at once without asking the gate', async (_, arrange) => {
    const { ctx, state, printing, plans } = setup();
    state.previewPages = planSheets('single', [invoicePage('f1', 1)], CONSTANTS);
    arrange(state);
    await printing.printPreview();
    expect(ctx.services.auth.ensureAuthorizedAction).not.toHaveBeenCalled();
    expect(plans).toEqual([]);
  });

  test('an import under way does not stop a print', async () => {
    const { state, printing, plans } = setup();
    state.previewPages = planSheets('single', [invoicePage('f1', 1)], CONSTANTS);
    state.isUploading = true;
    await printing.printPreview();
    expect(plans).toHaveLength(1);
  });

  test.each([
    ['an invalid sheet record', [], (state) => { state.previewPages.push(null); }, '预览页面数据无效'],
    ['the host refuses the plan', [new Error('源文件已更改，请重新导入：a.pdf')], () => {}, '源文件已更改，请重新导入：a.pdf'],
    ['the printer fails', [new Error('打印失败')], () => {}, '打印失败'],
    ['a failure in English', [new Error('Printing failed')], () => {}, '打印失败'],
    ['the host still cannot read a file after its images', [{ needImages: ['f1'] }, { needImages: ['f1'] }], () => {}, '打印失败'],
  ])('%s: error notice, flag cleared', async (_, answers, arrange, message) => {
    const { state, printing, notices, toolbar } = setup({ answers });
    state.previewPages = planSheets('single', [picturePage('f1', 1, 10, 10, '#000')], CONSTANTS);
    arrange(state);
    await printing.printPreview();
    expect(notices).toEqual([message]);
    expect(toolbar).toEqual([true, false]);
    expect(state.isPrinting).toBe(false);
  });
});
