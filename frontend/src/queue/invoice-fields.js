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
