// The QR fields of a record as the list shows, sorts and counts them: kind, amount, number tail.
import { formatThousands } from '../workspace/utils.js';

// 20 is how the QR code of an 增值税电子专用发票 names itself.
export const SPECIAL_INVOICE_TYPES = ['01', '03', '08', '20', '31'];

// A field as text, blanks around it dropped; none is ''.
export function fieldText(value) {
  return String(value ?? '').trim();
}

export function isNumericInvoiceAmount(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function formatInvoiceAmount(value) {
  return isNumericInvoiceAmount(value) ? formatThousands(value.toFixed(2)) : '';
}

// The amount a record adds to the totals and sorts by: none counts as 0.
export function amountKey(record) {
  return isNumericInvoiceAmount(record.invoiceAmount) ? record.invoiceAmount : 0;
}

export function isSpecialInvoice(record) {
  return SPECIAL_INVOICE_TYPES.includes(fieldText(record?.invoiceType));
}

export function invoiceNumberTail(record) {
  const number = fieldText(record?.invoiceNumber);
  return number.length > 6 ? number.slice(-6) : number;
}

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

export function invoiceTypeName(code) {
  const key = fieldText(code);
  if (!key) return '';
  return Object.prototype.hasOwnProperty.call(INVOICE_TYPE_NAMES, key) ? INVOICE_TYPE_NAMES[key] : key;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// The local calendar date of a time in ms: "2026-11-03".
export function localDateText(ms) {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${twoDigits(d.getMonth() + 1)}-${twoDigits(d.getDate())}`;
}

// The row's mark for an invoice the history has seen: "已于 2026-11-03 打印" (its latest action).
export function historyMarkText(mark) {
  if (!mark || !Number.isFinite(mark.at)) return '';
  return `已于 ${localDateText(mark.at)} ${fieldText(mark.action)}`;
}
