// The list's tabs and totals: which invoices are duplicates, what each tab shows, and the counts and
// sums of the footer (普票 and 专票 apart).
import { amountKey, fieldText, isSpecialInvoice } from './invoice-fields.js';

export const QUEUE_FILTERS = ['all', 'duplicate', 'unrecognized'];

// Invoice numbers that occur in more than one record, whatever the filter or status.
export function findDuplicateNumbers(files) {
  const seen = new Set();
  const duplicates = new Set();
  for (const record of files) {
    const number = fieldText(record?.invoiceNumber);
    if (!number) continue;
    if (seen.has(number)) duplicates.add(number);
    else seen.add(number);
  }
  return duplicates;
}

export function isDuplicateRecord(record, duplicates) {
  const number = fieldText(record?.invoiceNumber);
  return number !== '' && duplicates.has(number);
}

export function filterRecords(files, filter, duplicates) {
  if (filter === 'duplicate') return files.filter((r) => isDuplicateRecord(r, duplicates));
  if (filter === 'unrecognized') return files.filter((r) => r.recognitionStatus === 'unrecognized');
  return files.slice();
}

export function summarizeInvoices(files) {
  const duplicates = findDuplicateNumbers(files);
  const totals = {
    recognizedCount: 0,
    recognizedAmount: 0,
    normalCount: 0,
    normalAmount: 0,
    specialCount: 0,
    specialAmount: 0,
    duplicateCount: 0,
    unrecognizedCount: 0,
  };
  for (const record of files) {
    if (isDuplicateRecord(record, duplicates)) totals.duplicateCount += 1;
    if (record.recognitionStatus === 'unrecognized') totals.unrecognizedCount += 1;
    if (record.recognitionStatus !== 'ready') continue;
    const amount = amountKey(record);
    totals.recognizedCount += 1;
    totals.recognizedAmount += amount;
    if (isSpecialInvoice(record)) {
      totals.specialCount += 1;
      totals.specialAmount += amount;
    } else {
      totals.normalCount += 1;
      totals.normalAmount += amount;
    }
  }
  return totals;
}
