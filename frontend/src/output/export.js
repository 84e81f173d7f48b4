// Saving the work: the merged PDF of the preview sheets ("下载PDF") and the statistics workbook
// of the listed invoices ("导出表格"). The merged PDF is written by the host from the sheet plan
// and the invoices' own files, so its pages stay vector and its text stays text (printing sends
// the same plan, see print.js); the workbook is built in the page and handed to the host's save
// dialog as base64.
import { bytesToBase64 } from '../workspace/utils.js';
import { engineText, failureText } from '../import/failure-text.js';
import { formatInvoiceAmount, isNumericInvoiceAmount } from '../queue/invoice-fields.js';
import { sendMergedPlan } from './merged-plan.js';

export const PDF_MIME = 'application/pdf';
export const XLSX_MIME = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
export const WORKBOOK_SHEET_NAME = '发票统计';
const PDF_SAVE_FAILED = 'PDF 生成失败';
const WORKBOOK_SAVE_FAILED = '表格导出失败';

// The type field of the invoice's QR payload; a code not listed is written as it is.
export const INVOICE_TYPE_NAMES = {
  '01': '增值税专用发票',
  '04': '增值税普通发票',
  '08': '增值税电子专用发票',
  '10': '增值税电子普通发票',
  '11': '增值税普通发票(卷式)',
  '14': '通行费电子普通发票',
  '20': '增值税电子专用发票',
  '31': '数电发票(增值税专用发票)',
  '32': '数电发票(普通发票)',
  '41': '通行费电子普通发票(卷式)',
  '51': '电子发票(铁路电子客票)',
  '61': '电子发票(航空运输电子客票行程单)',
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
    备注: record.ext === 'data' ? '仅有XML数据' : '',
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

export function createExportService(ctx) {
  const { state, apis, deps, services } = ctx;

  const refreshToolbar = () => services.toolbar.renderToolbarState();

  async function saveMergedPdf(name) {
    await sendMergedPlan(state.previewPages, (plan) => apis.SaveMergedPdf(plan, name), '无法读取发票文件，PDF未生成');
  }

  async function downloadPreview() {
    if (state.previewPages.length === 0 || state.isDownloading) return;
    if (!(await services.auth.ensureAuthorizedAction())) return;
    // Another output operation may have started while the gate waited for the host.
    if (state.previewPages.length === 0 || state.isDownloading) return;

    state.isDownloading = true;
    refreshToolbar();
    try {
      await saveMergedPdf(mergedPdfFileName(new Date()));
    } catch (error) {
      console.warn('[PDF 生成失败]', engineText(error));
      services.notice.error(failureText(error, PDF_SAVE_FAILED));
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
      console.warn('[表格导出失败]', engineText(error));
      services.notice.error(failureText(error, WORKBOOK_SAVE_FAILED));
    } finally {
      state.isExporting = false;
      refreshToolbar();
    }
  }

  return { downloadPreview, exportInvoiceData };
}
