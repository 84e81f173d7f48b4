// Export: file names with dates and totals, the workbook's columns and type names read back with
// the real workbook library, image placement, and both operations' guards, busy captions and
// failures. The merged PDF is built by the real PDF writer from real PNG sheets (Skia canvas).
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import { createCanvas } from '@napi-rs/canvas';
import * as XLSX from 'xlsx';
import { jsPDF } from 'jspdf';
import { installCanvasPlatform } from './support/canvas-platform.js';
import { createAppState } from '../../frontend/src/state.js';
import {
  buildWorkbookBytes,
  createExportService,
  imagePlacement,
  invoiceAmountTotal,
  invoiceTypeName,
  mergedPdfFileName,
  pngDataUrlSize,
  workbookFileName,
  workbookRows,
} from '../../frontend/src/export.js';

const HEADER = ['备注', '文件名', '发票类型', '发票代码', '发票号码', '金额', '开票日期', '校验码'];

let savedTz;
beforeAll(() => {
  installCanvasPlatform();
  // What the page's FileReader does for bytesToBase64.
  globalThis.FileReader = class {
    readAsDataURL(blob) {
      blob.arrayBuffer().then((buffer) => {
        this.result = `data:${blob.type};base64,${Buffer.from(buffer).toString('base64')}`;
        this.onload();
      }, () => this.onerror());
    }
  };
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
  test.each([
    ['01', '增值税专用发票'], ['04', '增值税普通发票'], ['10', '增值税电子普通发票'], ['11', '增值税普通发票(卷式)'],
    ['14', '增值税电子专用发票'], ['31', '数电发票(增值税专用发票)'], ['32', '通行费电子普通发票'],
    ['41', '通行费电子普通发票(卷式)'], ['99', '99'], ['4', '4'], ['', ''], [null, ''],
  ])('type %j reads %j', (code, name) => {
    expect(invoiceTypeName(code)).toBe(name);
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

describe('image placement on the PDF page', () => {
  test.each([
    ['a composed portrait sheet covers the page', 'portrait', 3508, 4961, { x: 0, y: 0, width: 210, height: 297 }],
    ['a composed landscape sheet covers the page', 'landscape', 4961, 3508, { x: 0, y: 0, width: 297, height: 210 }],
    ['a landscape invoice page: full width, at the top', 'portrait', 1786, 1191, { x: 0, y: 0, width: 210, height: 210 * 1191 / 1786 }],
    ['an image taller than A4: fitted to the height, centred', 'portrait', 1000, 2000, { x: (210 - 148.5) / 2, y: 0, width: 148.5, height: 297 }],
    ['unknown size: the whole page', 'portrait', undefined, undefined, { x: 0, y: 0, width: 210, height: 297 }],
  ])('%s', (_, orientation, w, h, expected) => {
    const place = imagePlacement(orientation, w, h);
    for (const key of Object.keys(expected)) expect(place[key]).toBeCloseTo(expected[key], 6);
  });

  test('PNG size from a data URL', () => {
    const canvas = createCanvas(123, 4567);
    expect(pngDataUrlSize(canvas.toDataURL('image/png'))).toEqual({ width: 123, height: 4567 });
    expect(pngDataUrlSize('data:image/jpeg;base64,/9j/4AAQSkZJRg==')).toBeNull();
  });
});

// --- the service ---------------------------------------------------------------------------

function sheetImage(width, height, color) {
  const canvas = createCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = color;
  context.fillRect(0, 0, width, height);
  return URL.createObjectURL(new Blob([canvas.toBuffer('image/png')], { type: 'image/png' }));
}

function setup({ signedIn = true, save } = {}) {
  const captions = [];
  const notices = [];
  const saved = [];
  const parts = {};
  const state = createAppState();
  const ctx = {
    state,
    elements: {},
    constants: {},
    apis: {
      SaveGeneratedFile: vi.fn(async (content, name, kind) => {
        saved.push({ bytes: Buffer.from(content, 'base64'), name, kind });
        if (save) await save();
      }),
      // the host's side of a file sent in parts
      AppendGeneratedFilePart: vi.fn(async (id, index, part) => {
        (parts[id] ||= [])[Number(index)] = Buffer.from(part, 'base64');
      }),
      SaveGeneratedFileParts: vi.fn(async (id, name, kind) => {
        saved.push({ bytes: Buffer.concat(parts[id]), name, kind });
        delete parts[id];
        if (save) await save();
      }),
      DiscardGeneratedFileParts: vi.fn(async (id) => { delete parts[id]; }),
    },
    deps: { getPdfWriter: () => jsPDF, getXlsx: () => XLSX },
    services: {
      auth: { ensureAuthorizedAction: vi.fn(async () => signedIn) },
      notice: { error: (message) => notices.push(message) },
      queue: {
        renderToolbarState: () => captions.push({
          download: state.isDownloading ? '生成中...' : '下载PDF',
          export: state.isExporting ? '导出中...' : '导出表格',
        }),
      },
    },
  };
  return { ctx, state, service: createExportService(ctx), captions, notices, saved };
}

// Page sizes in points, in page order, from an uncompressed page dictionary list.
function pdfPageSizes(bytes) {
  const text = bytes.toString('latin1');
  return [...text.matchAll(/\/MediaBox \[([\d. ]+)\]/g)].map((m) => m[1].split(' ').slice(2).map(Number));
}

describe('downloadPreview', () => {
  test('one A4 page per sheet in its orientation, handed to the host as "pdf"', async () => {
    const { state, service, captions, saved, notices } = setup();
    state.previewPages = [
      { src: sheetImage(351, 496, '#1e3cc8'), orientation: 'portrait', ownsSrc: true },
      { src: sheetImage(496, 351, '#c81e1e'), orientation: 'landscape', ownsSrc: true },
      { src: sheetImage(351, 496, '#1ec83c'), orientation: 'portrait', ownsSrc: true },
    ];
    vi.useFakeTimers({ toFake: ['Date'], now: new Date('2024-03-01T07:30:00+08:00') });
    try {
      await service.downloadPreview();
    } finally {
      vi.useRealTimers();
    }
    expect(notices).toEqual([]);
    expect(saved.length).toBe(1);
    expect(saved[0].name).toBe('电子发票合并打印-2024-02-29.pdf');
    expect(saved[0].kind).toBe('pdf');
    expect(saved[0].bytes.subarray(0, 5).toString()).toBe('%PDF-');
    const sizes = pdfPageSizes(saved[0].bytes);
    expect(sizes.length).toBe(3);
    const a4 = [595.28, 841.89];
    expect(sizes[0].map(Math.round)).toEqual(a4.map(Math.round));
    expect(sizes[1].map(Math.round)).toEqual([...a4].reverse().map(Math.round));
    expect(sizes[2].map(Math.round)).toEqual(a4.map(Math.round));
    expect(captions.map((c) => c.download)).toEqual(['生成中...', '下载PDF']);
    expect(state.isDownloading).toBe(false);
  });

  test.each([
    ['no sheets', (state) => { state.previewPages = []; }],
    ['a PDF already being written', (state) => { state.isDownloading = true; }],
  ])('%s: nothing happens, the gate is not asked', async (_, arrange) => {
    const { ctx, state, service, saved, captions } = setup();
    state.previewPages = [{ src: 'blob:x', orientation: 'portrait', ownsSrc: true }];
    arrange(state);
    await service.downloadPreview();
    expect(ctx.services.auth.ensureAuthorizedAction).not.toHaveBeenCalled();
    expect(saved).toEqual([]);
    expect(captions).toEqual([]);
  });

  test('signed out: no busy state, no notice, no file', async () => {
    const { state, service, saved, captions, notices } = setup({ signedIn: false });
    state.previewPages = [{ src: 'blob:x', orientation: 'portrait', ownsSrc: true }];
    await service.downloadPreview();
    expect([saved, captions, notices]).toEqual([[], [], []]);
  });

  test.each([
    ['an invalid sheet record', [{ orientation: 'portrait' }], '预览页面数据无效'],
    ['a sheet image that cannot be loaded', [{ src: 'blob:nodejs:gone', orientation: 'portrait' }], '加载预览图片失败'],
  ])('%s: error notice, no file, flag cleared', async (_, pages, message) => {
    const { state, service, saved, notices, captions } = setup();
    state.previewPages = pages;
    await service.downloadPreview();
    expect(saved).toEqual([]);
    expect(notices).toEqual([message]);
    expect(state.isDownloading).toBe(false);
    expect(captions.at(-1).download).toBe('下载PDF');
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
});
