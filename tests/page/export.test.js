// Export: file names with dates and totals, the workbook's columns and type names read back with
// the real workbook library, the merged PDF's plan as the host receives it, and both operations'
// guards, busy captions and failures.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import { createCanvas, loadImage } from '@napi-rs/canvas';
import * as XLSX from 'xlsx';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { createAppState } from '../../frontend/src/workspace/state.js';
import { planSheets } from '../../frontend/src/output/compose.js';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';
import {
  buildWorkbookBytes,
  createExportService,
  invoiceAmountTotal,
  mergedPdfFileName,
  workbookFileName,
  workbookRows,
} from '../../frontend/src/output/export.js';

const HEADER = ['备注', '文件名', '发票类型', '发票代码', '发票号码', '金额', '开票日期', '校验码'];

let savedTz;
beforeAll(() => {
  installCanvasPlatform();
  savedTz = process.env.TZ;
  process.env.TZ = 'Asia/Shanghai';
});
afterAll(() => {
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
});

function record(fields) {
  return {
    name: 'a.pdf', invoiceType: '', invoiceCode: '', invoiceNumber: '', invoiceAmount: null,
    invoiceDate: '', invoiceCheckCode: '', previewStatus: 'ready', recognitionStatus: 'ready', pages: [], ...fields,
  };
}

describe('file names', () => {
  test('the merged PDF carries the UTC date: 07:30 in UTC+8 is still the previous day', () => {
    const morning = new Date('2024-03-01T07:30:00+08:00');
    expect(mergedPdfFileName(morning)).toBe('电子发票合并打印-2024-02-29.pdf');
    expect(mergedPdfFileName(new Date('2024-03-01T08:00:00+08:00'))).toBe('电子发票合并打印-2024-03-01.pdf');
  });

  test.each([
    [1234.5, new Date('2024-03-01T07:30:00+08:00'), '2024年03月01日_总额1,234.50元_发票统计.xlsx'],
    [0, new Date('2025-12-31T23:59:00+08:00'), '2025年12月31日_总额0.00元_发票统计.xlsx'],
    [1234567.891, new Date('2024-01-09T00:00:00+08:00'), '2024年01月09日_总额1,234,567.89元_发票统计.xlsx'],
    [Number.NaN, new Date('2024-01-09T00:00:00+08:00'), '2024年01月09日_总额0.00元_发票统计.xlsx'],
  ])('workbook name for total %s uses the local date', (total, now, expected) => {
    expect(workbookFileName(total, now)).toBe(expected);
  });

  test('the total counts 0 for every amount that is not a finite number', () => {
    const files = [1200, 34.5, null, Number.NaN, Infinity, '99'].map((invoiceAmount) => record({ invoiceAmount }));
    expect(invoiceAmountTotal(files)).toBe(1234.5);
  });
});

describe('workbook rows', () => {
  // The type field of the QR payload as the workbook's type column shows it; a code the table
  // does not know is written as it is.
  const TYPE_NAMES = [
    ['01', '增值税专用发票'], ['04', '增值税普通发票'], ['08', '增值税电子专用发票'], ['10', '增值税电子普通发票'],
    ['11', '增值税普通发票(卷式)'], ['14', '通行费电子普通发票'], ['31', '数电发票(增值税专用发票)'],
    ['32', '数电发票(普通发票)'], ['41', '通行费电子普通发票(卷式)'], ['20', '增值税电子专用发票'],
    ['51', '电子发票(铁路电子客票)'], ['61', '电子发票(航空运输电子客票行程单)'], ['99', '99'], ['4', '4'], ['', ''], [null, ''],
  ];
  test('the type column names every invoice type, read back from the written workbook', () => {
    const files = TYPE_NAMES.map(([invoiceType], i) => record({ name: `${i}.pdf`, invoiceType }));
    const book = XLSX.read(buildWorkbookBytes(XLSX, files), { type: 'array' });
    const grid = XLSX.utils.sheet_to_json(book.Sheets['发票统计'], { header: 1, defval: null });
    expect(grid.slice(1).map((row) => row[1])).toEqual(files.map((file) => file.name));
    expect(TYPE_NAMES.map(([code], i) => [code, grid[i + 1][2]])).toEqual(TYPE_NAMES);
  });

  test('eight columns in order; the workbook keeps numbers as text and amounts as numbers', () => {
    const files = [
      record({
        name: '发票1.pdf', invoiceType: '31', invoiceNumber: '24312000000000654321', invoiceAmount: 1200,
        invoiceDate: '2024-02-01', invoiceCheckCode: '',
      }),
      record({
        name: '发票2.pdf', invoiceType: '04', invoiceCode: '044031900211', invoiceNumber: '00654321',
        invoiceAmount: 34.5, invoiceDate: '2024-03-12', invoiceCheckCode: '55667788990011223344',
      }),
      record({ name: '未识别.pdf', recognitionStatus: 'unrecognized', previewStatus: 'failed' }),
    ];
    expect(Object.keys(workbookRows(files)[0])).toEqual(HEADER);

    const book = XLSX.read(buildWorkbookBytes(XLSX, files), { type: 'array' });
    expect(book.SheetNames).toEqual(['发票统计']);
    const sheet = book.Sheets['发票统计'];
    const grid = XLSX.utils.sheet_to_json(sheet, { header: 1, defval: null });
    expect(grid).toEqual([
      HEADER,
      ['', '发票1.pdf', '数电发票(增值税专用发票)', '', '24312000000000654321', 1200, '2024-02-01', ''],
      ['', '发票2.pdf', '增值税普通发票', '044031900211', '00654321', 34.5, '2024-03-12', '55667788990011223344'],
      ['', '未识别.pdf', '', '', '', '', '', ''],
    ]);
    expect(sheet.E2.t).toBe('s');
    expect(sheet.D3.t).toBe('s');
    expect(sheet.F2.t).toBe('n');
    expect(sheet.F4.t).toBe('s');
  });
});

// --- the service ---------------------------------------------------------------------------

// A picture invoice's file: one colour.
function pictureFile(width, height, color) {
  const canvas = createCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = color;
  context.fillRect(0, 0, width, height);
  return new File([canvas.toBuffer('image/png')], `${color}.png`, { type: 'image/png' });
}

// A base64 PNG read back: its size and the colour of its middle pixel.
async function pngLook(base64) {
  const image = await loadImage(Buffer.from(base64, 'base64'));
  const canvas = createCanvas(image.width, image.height);
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  const middle = context.getImageData(Math.floor(image.width / 2), Math.floor(image.height / 2), 1, 1).data;
  return { size: [image.width, image.height], middle: Array.from(middle) };
}

// What the host answers to each SaveMergedPdf call, in order (default: saved).
function setup({ signedIn = true, save, answers = [] } = {}) {
  const captions = [];
  const notices = [];
  const saved = [];
  const plans = [];
  const state = createAppState();
  const ctx = {
    state,
    elements: {},
    constants: CONSTANTS,
    apis: {
      SaveGeneratedFile: vi.fn(async (content, name, kind) => {
        saved.push({ bytes: Buffer.from(content, 'base64'), name, kind });
        if (save) await save();
      }),
      SaveMergedPdf: vi.fn(async (plan, name) => {
        plans.push({ plan: JSON.parse(plan), name });
        const answer = answers.shift();
        if (answer instanceof Error) throw answer.message;
        return answer ?? { needImages: [] };
      }),
    },
    deps: { getXlsx: () => XLSX },
    services: {
      auth: { ensureAuthorizedAction: vi.fn(async () => signedIn) },
      notice: { error: (message) => notices.push(message) },
      toolbar: {
        renderToolbarState: () => captions.push({
          download: state.isDownloading ? '生成中...' : '下载PDF',
          export: state.isExporting ? '导出中...' : '导出表格',
        }),
      },
    },
  };
  return { ctx, state, service: createExportService(ctx), captions, notices, saved, plans };
}

const invoicePage = (fileId, pageNo, file = null) => ({
  key: `${fileId}:${pageNo}`, kind: 'image', fileName: file?.name ?? '', file, fileId, pageNo, pageWidth: 684, pageHeight: 396,
});
// A page of a picture invoice 68 × 40 pixels of one colour.
const picturePage = (fileId, pageNo, color) => ({ ...invoicePage(fileId, pageNo, pictureFile(68, 40, color)), pageWidth: 68, pageHeight: 40 });
const near = (value) => expect.closeTo(value, 1); // within 0.05 pt

describe('downloadPreview', () => {
  test('the host gets the sheet plan in points: A4 pages in their orientation, slots by file id and page, the divider', async () => {
    const { state, service, captions, plans, notices } = setup();
    const pages = [invoicePage('f1', 1), invoicePage('f1', 2), invoicePage('f2', 1)];
    state.previewPages = planSheets('dual', pages, CONSTANTS).concat(planSheets('quad', [invoicePage('f3', 1)], CONSTANTS));
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2024-03-01T07:30:00+08:00') });
    try {
      await service.downloadPreview();
    } finally {
      vi.useRealTimers();
    }
    expect(notices).toEqual([]);
    expect(plans).toHaveLength(1);
    expect(plans[0].name).toBe('电子发票合并打印-2024-02-29.pdf');
    const { sheets } = plans[0].plan;
    expect(sheets.map((sheet) => [sheet.width, sheet.height])).toEqual([[595.28, 841.89], [595.28, 841.89], [841.89, 595.28]]);
    expect(sheets.map((sheet) => sheet.slots.map((slot) => `${slot.file}:${slot.page}`))).toEqual([['f1:1', 'f1:2'], ['f2:1'], ['f3:1']]);
    // the top slot is 48/2480 of the paper in from the left, as wide as 2384/2480 of it, centred in its 1640-unit height
    const top = sheets[0].slots[0];
    const mm = 595.28 / 2480;
    expect(top).toEqual({ file: 'f1', page: 1, x: near(48 * mm), y: near(48 * mm + (1640 * mm - 2384 * mm * (396 / 684)) / 2), w: near(2384 * mm), h: near(2384 * mm * (396 / 684)), turn: 0 });
    // the divider halfway down the paper (row 2481 of 4961), 6/3508 of its width thick, in its colour
    const middle = (841.89 * 2481) / 4961;
    expect(sheets[0].lines).toEqual([{ x1: near(48 * mm), y1: near(middle), x2: near(2432 * mm), y2: near(middle) }]);
    expect(sheets[0]).toMatchObject({ lineWidth: near((6 / 3508) * 595.28), lineColor: '#d0d5dd' });
    expect(sheets[2].lines.map((line) => [line.x1 === line.x2, line.y1 === line.y2])).toEqual([[true, false], [false, true]]);
    expect(sheets.flatMap((sheet) => sheet.slots).some((slot) => 'image' in slot)).toBe(false);
    expect(captions.map((c) => c.download)).toEqual(['生成中...', '下载PDF']);
    expect(state.isDownloading).toBe(false);
  });

  test('every quarter turn a slot gives its page reaches the host as it is; anything else is none', async () => {
    const { state, service, plans } = setup();
    const pages = [0, 1, 2, 3].map((turns) => ({ ...invoicePage(`f${turns}`, 1), turns }));
    state.previewPages = planSheets('single', pages, CONSTANTS);
    state.previewPages.push({ ...state.previewPages[0], slots: [{ ...state.previewPages[0].slots[0], turn: 5 }] });
    await service.downloadPreview();
    const slots = plans[0].plan.sheets.flatMap((sheet) => sheet.slots);
    expect(slots.map((slot) => [slot.file, slot.turn])).toEqual([['f0', 0], ['f1', 1], ['f2', 2], ['f3', 3], ['f0', 0]]);
    // turned on its side, the invoice takes the paper's height at its turned proportions
    expect(slots[1].w / slots[1].h).toBeCloseTo(396 / 684, 3);
  });

  test('a file the host cannot take apart goes again with the page\'s own images of its pages only', async () => {
    const { state, service, plans, notices } = setup({ answers: [{ needImages: ['f2'] }] });
    const pages = [invoicePage('f1', 1), picturePage('f2', 1, '#c81e1e'), picturePage('f2', 2, '#1e3cc8')];
    state.previewPages = planSheets('dual', pages, CONSTANTS);
    await service.downloadPreview();
    expect(notices).toEqual([]);
    expect(plans).toHaveLength(2);
    const slots = plans[1].plan.sheets.flatMap((sheet) => sheet.slots);
    expect(slots.map((slot) => 'image' in slot)).toEqual([false, true, true]);
    for (const slot of slots.slice(1)) expect(Buffer.from(slot.image, 'base64').subarray(1, 4).toString()).toBe('PNG');
    expect(slots[1].image).not.toBe(slots[2].image);
    // each slot carries the image of its own page: page 1 red, page 2 blue, at their own size
    expect(await Promise.all(slots.slice(1).map((slot) => pngLook(slot.image)))).toEqual([
      { size: [68, 40], middle: [200, 30, 30, 255] },
      { size: [68, 40], middle: [30, 60, 200, 255] },
    ]);
  });

  test.each([
    ['the host refuses the plan', [new Error('源文件已更改，请重新导入：a.pdf')], '源文件已更改，请重新导入：a.pdf'],
    ['the host still cannot read a file after its images', [{ needImages: ['f1'] }, { needImages: ['f1'] }], '无法读取发票文件，PDF未生成'],
    ['a failure in English', [new Error('qpdf: operation for page 1 failed')], 'PDF 生成失败'],
    ['neither the host nor the page can draw a file', [{ needImages: ['f1'] }], '无法绘制发票《坏.png》，PDF未生成',
      new File([Buffer.from('not a picture')], '坏.png', { type: 'image/png' })],
  ])('%s: error notice, flag cleared', async (_, answers, message, file = pictureFile(10, 10, '#000')) => {
    const { state, service, notices, captions } = setup({ answers });
    state.previewPages = planSheets('single', [invoicePage('f1', 1, file)], CONSTANTS);
    await service.downloadPreview();
    expect(notices).toEqual([message]);
    expect(state.isDownloading).toBe(false);
    expect(captions.at(-1).download).toBe('下载PDF');
  });

  test.each([
    ['no sheets', (state) => { state.previewPages = []; }],
    ['a PDF already being written', (state) => { state.isDownloading = true; }],
  ])('%s: nothing happens, the gate is not asked', async (_, arrange) => {
    const { ctx, state, service, plans, captions } = setup();
    state.previewPages = planSheets('dual', [invoicePage('f1', 1)], CONSTANTS);
    arrange(state);
    await service.downloadPreview();
    expect(ctx.services.auth.ensureAuthorizedAction).not.toHaveBeenCalled();
    expect(plans).toEqual([]);
    expect(captions).toEqual([]);
  });

  test('signed out: no busy state, no notice, no file', async () => {
    const { state, service, plans, captions, notices } = setup({ signedIn: false });
    state.previewPages = planSheets('dual', [invoicePage('f1', 1)], CONSTANTS);
    await service.downloadPreview();
    expect([plans, captions, notices]).toEqual([[], [], []]);
  });

  test('an invalid sheet record: error notice, nothing sent, flag cleared', async () => {
    const { state, service, plans, notices } = setup();
    state.previewPages = [{ src: 'blob:x', orientation: 'portrait' }];
    await service.downloadPreview();
    expect(plans).toEqual([]);
    expect(notices).toEqual(['预览页面数据无效']);
    expect(state.isDownloading).toBe(false);
  });
});

describe('exportInvoiceData', () => {
  const files = () => [
    record({ name: 'a.pdf', invoiceType: '32', invoiceNumber: '24442000000012345678', invoiceAmount: 1200 }),
    record({ name: 'b.pdf', invoiceType: '04', invoiceAmount: 34.5 }),
    record({ name: 'c.pdf', recognitionStatus: 'unrecognized' }),
  ];

  test('saves the workbook of every record under the name with the total, as "xlsx"', async () => {
    const { state, service, saved, captions, notices } = setup();
    state.files = files();
    state.queueFilter = 'unrecognized';
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2024-03-01T07:30:00+08:00') });
    try {
      await service.exportInvoiceData();
    } finally {
      vi.useRealTimers();
    }
    expect(notices).toEqual([]);
    expect(saved.map((s) => [s.name, s.kind])).toEqual([['2024年03月01日_总额1,234.50元_发票统计.xlsx', 'xlsx']]);
    const book = XLSX.read(saved[0].bytes, { type: 'buffer' });
    const grid = XLSX.utils.sheet_to_json(book.Sheets['发票统计'], { header: 1 });
    expect(grid.map((row) => row[1])).toEqual(['文件名', 'a.pdf', 'b.pdf', 'c.pdf']);
    expect(grid[1][4]).toBe('24442000000012345678');
    expect(captions.map((c) => c.export)).toEqual(['导出中...', '导出表格']);
  });

  test.each([
    ['no records', (state) => { state.files = []; }],
    ['a workbook being written', (state) => { state.isExporting = true; }],
    ['a PDF being written', (state) => { state.isDownloading = true; }],
    ['a print under way', (state) => { state.isPrinting = true; }],
  ])('%s: returns at once', async (_, arrange) => {
    const { ctx, state, service, saved } = setup();
    state.files = files();
    arrange(state);
    await service.exportInvoiceData();
    expect(ctx.services.auth.ensureAuthorizedAction).not.toHaveBeenCalled();
    expect(saved).toEqual([]);
  });

  test('an import under way does not stop the export', async () => {
    const { state, service, saved } = setup();
    state.files = files();
    state.isUploading = true;
    await service.exportInvoiceData();
    expect(saved.length).toBe(1);
  });

  test('a second request while one is being written does nothing more', async () => {
    let release;
    const { state, service, saved } = setup({ save: () => new Promise((resolve) => { release = resolve; }) });
    state.files = files();
    const first = service.exportInvoiceData();
    await vi.waitFor(() => expect(saved.length).toBe(1));
    await service.exportInvoiceData();
    expect(saved.length).toBe(1);
    release();
    await first;
    expect(state.isExporting).toBe(false);
  });

  test('a host failure is shown; the flag is cleared', async () => {
    const { ctx, state, service, notices, captions } = setup();
    ctx.apis.SaveGeneratedFile = async () => { throw '打开保存对话框失败: no display'; };
    state.files = files();
    await service.exportInvoiceData();
    expect(notices).toEqual(['打开保存对话框失败: no display']);
    expect(state.isExporting).toBe(false);
    expect(captions.at(-1).export).toBe('导出表格');
  });

  test('a workbook the library cannot write: the notice says so in Chinese, nothing is saved', async () => {
    const { state, service, notices, saved } = setup();
    // a cell holds at most 32767 characters
    state.files = [record({ name: `${'发'.repeat(40000)}.pdf` })];
    await service.exportInvoiceData();
    expect([notices, saved, state.isExporting]).toEqual([['表格导出失败'], [], false]);
  });
});
