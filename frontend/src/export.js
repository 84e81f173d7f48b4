// Saving the work: the merged PDF of the preview sheets ("下载PDF") and the statistics workbook
// of the listed invoices ("导出表格"). Both are built wholly in the page and handed to the host's
// save dialog as base64.
import { bytesToBase64, errorText, imageToPngDataUrl } from './utils.js';
import { formatInvoiceAmount, isNumericInvoiceAmount } from './queue.js';
import { normalizePreviewPage } from './preview.js';
import { acceptPreparedImages, prepareSheetImages, saveInParts } from './pdf-sheets.js';
import { WorkerFallback, getPageWorkers } from './worker-pool.js';

export const PDF_MIME = 'application/pdf';
export const XLSX_MIME = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
export const WORKBOOK_SHEET_NAME = '发票统计';

// A4 in millimetres by orientation.
export const A4_MM = {
  portrait: { width: 210, height: 297 },
  landscape: { width: 297, height: 210 },
};

export const INVOICE_TYPE_NAMES = {
  '01': '增值税专用发票',
  '04': '增值税普通发票',
  '10': '增值税电子普通发票',
  '11': '增值税普通发票(卷式)',
  '14': '增值税电子专用发票',
  '31': '数电发票(增值税专用发票)',
  '32': '通行费电子普通发票',
  '41': '通行费电子普通发票(卷式)',
};

const text = (value) => (value === undefined || value === null ? '' : String(value));

export function invoiceTypeName(code) {
  const key = text(code);
  if (!key) return '';
  return Object.prototype.hasOwnProperty.call(INVOICE_TYPE_NAMES, key) ? INVOICE_TYPE_NAMES[key] : key;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// The UTC calendar date of `now`.
export function mergedPdfFileName(now = new Date()) {
  return `电子发票合并打印-${now.toISOString().slice(0, 10)}.pdf`;
}

export function invoiceAmountTotal(files) {
  let total = 0;
  for (const record of files) {
    if (isNumericInvoiceAmount(record?.invoiceAmount)) total += record.invoiceAmount;
  }
  return total;
}

// The local calendar date of `now` and the total of all amounts.
export function workbookFileName(total, now = new Date()) {
  const amount = formatInvoiceAmount(total) || '0.00';
  const y = String(now.getFullYear()).padStart(4, '0');
  return `${y}年${twoDigits(now.getMonth() + 1)}月${twoDigits(now.getDate())}日_总额${amount}元_发票统计.xlsx`;
}

// One row per record, in queue order; the keys are the header row, in this order. Codes and
// numbers stay text (a 20-digit invoice number does not survive as a number cell); the amount is a
// number cell only when it is a finite number.
export function workbookRows(files) {
  return files.map((record) => ({
    备注: '',
    文件名: text(record.name),
    发票类型: invoiceTypeName(record.invoiceType),
    发票代码: text(record.invoiceCode),
    发票号码: text(record.invoiceNumber),
    金额: isNumericInvoiceAmount(record.invoiceAmount) ? record.invoiceAmount : '',
    开票日期: text(record.invoiceDate),
    校验码: text(record.invoiceCheckCode),
  }));
}

export function buildWorkbookBytes(XLSX, files) {
  const sheet = XLSX.utils.json_to_sheet(workbookRows(files));
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, sheet, WORKBOOK_SHEET_NAME);
  return new Uint8Array(XLSX.write(book, { bookType: 'xlsx', type: 'array' }));
}

// Where a sheet image goes on its page. A composed sheet has A4 proportions and covers the page;
// an image of other proportions (a "single" sheet is the invoice page itself) is placed as printing
// places it, as wide as the page and at its top, but kept whole: a taller image is fitted to the
// page height and centred.
export function imagePlacement(orientation, imageWidth, imageHeight) {
  const page = A4_MM[orientation === 'landscape' ? 'landscape' : 'portrait'];
  const full = { x: 0, y: 0, width: page.width, height: page.height };
  if (!(imageWidth > 0 && imageHeight > 0)) return full;
  const pageRatio = page.width / page.height;
  if (Math.abs(imageWidth / imageHeight - pageRatio) / pageRatio < 0.005) return full;
  const scale = Math.min(page.width / imageWidth, page.height / imageHeight);
  const width = imageWidth * scale;
  const height = imageHeight * scale;
  return { x: (page.width - width) / 2, y: 0, width, height };
}

// Width and height from the IHDR chunk of a PNG data URL (null when it is not one).
export function pngDataUrlSize(dataUrl) {
  const comma = dataUrl.indexOf(',');
  if (comma < 0) return null;
  let head;
  try {
    head = atob(dataUrl.slice(comma + 1, comma + 1 + 32));
  } catch {
    return null;
  }
  if (head.length < 24 || head.slice(1, 4) !== 'PNG' || head.slice(12, 16) !== 'IHDR') return null;
  const u32 = (at) => ((head.charCodeAt(at) << 24) >>> 0) + (head.charCodeAt(at + 1) << 16) + (head.charCodeAt(at + 2) << 8) + head.charCodeAt(at + 3);
  return { width: u32(16), height: u32(20) };
}

export function createExportService(ctx) {
  const { state, apis, deps, services } = ctx;

  const refreshToolbar = () => services.queue.renderToolbarState();

  async function buildMergedPdf() {
    const sheets = state.previewPages.map((page) => normalizePreviewPage(page));
    // The page workers turn the sheet PNGs into finished image streams side by side, and one of
    // them writes the document; a sheet they cannot take is re-encoded here as before, and then the
    // document is written here too.
    const prepared = prepareSheetImages(sheets.map((sheet) => sheet.src));
    const images = [];
    for (const job of prepared) images.push(await job);
    const pool = getPageWorkers();
    if (pool && images.every(Boolean)) {
      const pages = sheets.map((sheet, i) => ({
        orientation: sheet.orientation,
        place: imagePlacement(sheet.orientation, images[i].width, images[i].height),
        image: images[i],
      }));
      try {
        // The image streams are handed over, not copied; should the worker fail after all, the
        // sheets are re-encoded here.
        const transfer = images.map((image) => image.data.buffer);
        return (await pool.run('mergedPdf', { pages }, { transfer })).bytes;
      } catch (error) {
        if (!(error instanceof WorkerFallback)) throw error;
        images.fill(null);
      }
    }
    const JsPdf = deps.getPdfWriter();
    const doc = new JsPdf({ orientation: sheets[0].orientation, unit: 'mm', format: 'a4', compress: true });
    const addPrepared = acceptPreparedImages(doc);
    for (let i = 0; i < sheets.length; i += 1) {
      const sheet = sheets[i];
      if (i > 0) doc.addPage('a4', sheet.orientation);
      const image = images[i];
      if (image) {
        const place = imagePlacement(sheet.orientation, image.width, image.height);
        addPrepared(image, place.x, place.y, place.width, place.height, `sheet-${i + 1}`);
        continue;
      }
      const png = await imageToPngDataUrl(sheet.src);
      const size = pngDataUrlSize(png);
      const place = imagePlacement(sheet.orientation, size?.width, size?.height);
      doc.addImage(png, 'PNG', place.x, place.y, place.width, place.height, undefined, 'FAST');
    }
    // The document as a binary string: its base64 parts are made from it directly rather than
    // from a byte array through a file reader, the same text at a fraction of the cost.
    return doc.output();
  }

  async function downloadPreview() {
    if (state.previewPages.length === 0 || state.isDownloading) return;
    if (!(await services.auth.ensureAuthorizedAction())) return;
    // Another output operation may have started while the gate waited for the host.
    if (state.previewPages.length === 0 || state.isDownloading) return;

    state.isDownloading = true;
    refreshToolbar();
    try {
      await saveInParts(apis, await buildMergedPdf(), mergedPdfFileName(new Date()), 'pdf');
    } catch (error) {
      services.notice.error(errorText(error));
    } finally {
      state.isDownloading = false;
      refreshToolbar();
    }
  }

  const workbookBlocked = () => state.files.length === 0 || state.isExporting || state.isDownloading || state.isPrinting;

  async function exportInvoiceData() {
    if (workbookBlocked()) return;
    if (!(await services.auth.ensureAuthorizedAction())) return;
    if (workbookBlocked()) return;

    state.isExporting = true;
    refreshToolbar();
    try {
      const files = state.files.slice();
      const bytes = buildWorkbookBytes(deps.getXlsx(), files);
      const name = workbookFileName(invoiceAmountTotal(files), new Date());
      const content = await bytesToBase64(bytes, XLSX_MIME);
      await apis.SaveGeneratedFile(content, name, 'xlsx');
    } catch (error) {
      services.notice.error(errorText(error));
    } finally {
      state.isExporting = false;
      refreshToolbar();
    }
  }

  return { downloadPreview, exportInvoiceData };
}
