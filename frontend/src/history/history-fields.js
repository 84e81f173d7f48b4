// What the page and the host say to each other about the history: the invoices an output records,
// the keys an import looks up, a day's bounds for the view's date range, and the view's workbook.
// Pure: no DOM, no host.
import { fieldText, invoiceTypeName, isNumericInvoiceAmount, localDateText } from '../queue/invoice-fields.js';

const amountText = (value) => (isNumericInvoiceAmount(value) ? value.toFixed(2) : fieldText(value));

function hasNumber(record) {
  return fieldText(record?.invoiceNumber) !== '';
}

// The invoices of `records` as the host records them, one per record with a number. The seller and
// the total go along where the record has them (from the invoice's own data).
export function historyInvoices(records) {
  return records.filter(hasNumber).map((record) => {
    const entry = {
      file: fieldText(record.fileId),
      type: fieldText(record.invoiceType),
      code: fieldText(record.invoiceCode),
      number: fieldText(record.invoiceNumber),
      date: fieldText(record.invoiceDate),
      amount: amountText(record.invoiceAmount),
    };
    const seller = fieldText(record.sellerName ?? record.invoiceData?.sellerName);
    const total = record.totalWithTax ?? record.invoiceData?.totalWithTax;
    if (seller) entry.sellerName = seller;
    if (total !== undefined && total !== null && fieldText(total) !== '') entry.totalWithTax = amountText(total);
    return entry;
  });
}

// The records an import looks up, and their keys (code and number; the host matches 数电 invoices
// by number alone).
export function lookupRecords(records) {
  return records.filter(hasNumber);
}

export function historyKeys(records) {
  return records.map((record) => ({ code: fieldText(record.invoiceCode), number: fieldText(record.invoiceNumber) }));
}

// A date field's "2026-11-03" as the local day's first millisecond, and the next day's; null for
// anything else.
export function dayBoundsMs(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(fieldText(text));
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  return { start: new Date(y, mo, d).getTime(), next: new Date(y, mo, d + 1).getTime() };
}

const twoDigits = (n) => String(n).padStart(2, '0');

// "2026-11-03 14:05" in local time.
export function localTimeText(ms) {
  const d = new Date(ms);
  return `${localDateText(ms)} ${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
}

// One workbook row per history entry, newest first as the view lists them; the keys are the header.
export function historyWorkbookRows(entries) {
  return entries.map((e) => ({
    处理时间: localTimeText(e.at),
    操作: fieldText(e.action),
    发票类型: invoiceTypeName(e.type),
    发票代码: fieldText(e.code),
    发票号码: fieldText(e.number),
    开票日期: fieldText(e.date),
    金额: fieldText(e.amount),
    销售方: fieldText(e.sellerName),
    价税合计: fieldText(e.totalWithTax),
    文件名: fieldText(e.fileName),
    'SHA-256': fieldText(e.sha256),
  }));
}

export function historyWorkbookName(now = new Date()) {
  return `${localDateText(now.getTime()).replace(/^(\d+)-(\d+)-(\d+)$/, '$1年$2月$3日')}_发票处理记录.xlsx`;
}
