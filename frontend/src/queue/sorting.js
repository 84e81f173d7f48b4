// The list's order: sorted by date or kind (invoices without date and number placed apart), or moved
// by hand.
import { amountKey, fieldText, invoiceNumberTail, isSpecialInvoice } from './invoice-fields.js';

const collator = new Intl.Collator('zh-CN');

function typeClass(record) {
  return isSpecialInvoice(record) ? 1 : 0;
}

function compareDates(a, b) {
  return collator.compare(fieldText(a.invoiceDate), fieldText(b.invoiceDate));
}

function compareTails(a, b) {
  return collator.compare(invoiceNumberTail(a), invoiceNumberTail(b));
}

// Stable sort by mode; records without date and number are placed by `placement`.
export function sortInvoices(list, mode, placement) {
  const unplaced = [];
  const placed = [];
  for (const record of list) {
    if (fieldText(record.invoiceDate) === '' && fieldText(record.invoiceNumber) === '') unplaced.push(record);
    else placed.push(record);
  }
  if (placement === 'keep') return list.slice();

  const keys = mode === 'type-date'
    ? [(a, b) => typeClass(a) - typeClass(b), compareDates, compareTails]
    : [compareDates, (a, b) => typeClass(a) - typeClass(b), compareTails];
  keys.push((a, b) => amountKey(a) - amountKey(b));

  const sorted = placed
    .map((record, index) => ({ record, index }))
    .sort((x, y) => {
      for (const key of keys) {
        const order = key(x.record, y.record);
        if (order !== 0) return order;
      }
      return x.index - y.index;
    })
    .map((entry) => entry.record);

  return placement === 'top' ? unplaced.concat(sorted) : sorted.concat(unplaced);
}

// The record at `from` taken out and put back at `to`; null when either index is outside.
export function moveRecord(list, from, to) {
  const inRange = (i) => Number.isInteger(i) && i >= 0 && i < list.length;
  if (!inRange(from) || !inRange(to)) return null;
  const copy = list.slice();
  const [record] = copy.splice(from, 1);
  copy.splice(to, 0, record);
  return copy;
}
