// The list's rows: one row's markup from its record (name, kind, number tail, date, amount, status,
// its actions and the lines under it, the history's mark among them). Pure: the table (queue.js) parses and places it.
import { escapeHtml } from '../workspace/utils.js';
import { ICON_TRASH, ICON_DRAG, ICON_TURN } from '../workspace/icons.js';
import {
  fieldText, formatInvoiceAmount, historyMarkText, invoiceNumberTail, isNumericInvoiceAmount, isSpecialInvoice,
} from './invoice-fields.js';
import { isDuplicateRecord } from './totals.js';

function isProcessing(record) {
  return record.recognitionStatus === 'pending' || record.recognitionStatus === 'recognizing';
}

export function isIncompleteRecord(record) {
  if (isProcessing(record)) return false;
  return fieldText(record.invoiceDate) === ''
    || fieldText(record.invoiceNumber) === ''
    || record.invoiceAmount === null
    || record.invoiceAmount === undefined;
}

export function rowStatusText(record, duplicates) {
  if (isProcessing(record) || record.previewStatus === 'pending') return '处理中';
  if (isDuplicateRecord(record, duplicates)) return '重复';
  if (record.recognitionStatus === 'unrecognized') return '未识别';
  if (record.ext === 'data') return '仅数据';
  return '正常';
}

const FORMAT_NAMES = { pdf: 'PDF', ofd: 'OFD', xml: 'XML', image: '图片' };

// "同一发票的 OFD、XML 已合并到此行" for a row that joined the invoice's other files.
export function companionsText(record) {
  const companions = Array.isArray(record?.companions) ? record.companions : [];
  if (companions.length === 0) return '';
  const formats = [...new Set(companions.map((file) => FORMAT_NAMES[file.format] ?? FORMAT_NAMES.image))];
  return `同一发票的 ${formats.join('、')} 已合并到此行`;
}

// What the row's tooltip tells of the invoice beyond its columns: its file, category, seller,
// buyer and total with tax, each only when known.
export function rowDetailText(record) {
  const lines = [fieldText(record.name)];
  const add = (label, value) => {
    if (fieldText(value) !== '') lines.push(`${label}：${fieldText(value)}`);
  };
  add('类别', record.category);
  add('销售方', [record.sellerName, record.sellerTaxId].map(fieldText).filter(Boolean).join(' '));
  add('购买方', [record.buyerName, record.buyerTaxId].map(fieldText).filter(Boolean).join(' '));
  if (isNumericInvoiceAmount(record.totalWithTax)) add('价税合计', `${formatInvoiceAmount(record.totalWithTax)}元`);
  if (record.traveller || record.trip) add('行程', [record.traveller, record.trip].map(fieldText).filter(Boolean).join(' '));
  return lines.join('\n');
}

// "票面金额与二维码不一致（票面 580.00元，二维码 500.00元）": the printed amount that disagrees
// with the code's (recorded at import) and the code's, both kept.
export function amountMismatchText(record) {
  if (!isNumericInvoiceAmount(record.amountMismatch)) return '';
  return `票面金额与二维码不一致（票面 ${formatInvoiceAmount(record.amountMismatch)}元，二维码 ${formatInvoiceAmount(record.invoiceAmount)}元）`;
}

function typeCellText(record) {
  if (fieldText(record.invoiceType) === '') return '--';
  return isSpecialInvoice(record) ? '专票' : '普票';
}

// 份数: how many times the invoice goes on the sheets (1–9); the totals and the workbook count it once.
export function copiesOf(record) {
  const copies = Number(record?.copies);
  return Number.isInteger(copies) && copies >= 1 && copies <= 9 ? copies : 1;
}

// A plain button showing the count; one chooser shared by every row opens from it (a native select
// on each row made a long list many times slower to draw).
function copiesHtml(record) {
  const copies = copiesOf(record);
  return `<button type="button" class="copies-btn" aria-label="份数" aria-haspopup="listbox" title="份数" data-copies="${copies}">${copies}份</button>`;
}

export function buildRowHtml(record, duplicates) {
  const duplicate = isDuplicateRecord(record, duplicates);
  const classes = ['queue-item'];
  if (duplicate) classes.push('duplicate');
  else if (isIncompleteRecord(record)) classes.push('warn');
  const name = escapeHtml(record.name);
  const detail = escapeHtml(rowDetailText(record));
  const tail = invoiceNumberTail(record);
  const date = fieldText(record.invoiceDate);
  const amount = isNumericInvoiceAmount(record.invoiceAmount)
    ? `${formatInvoiceAmount(record.invoiceAmount)}元`
    : '--';
  const status = rowStatusText(record, duplicates);
  let html = `<div class="${classes.join(' ')}" draggable="true" data-file-id="${escapeHtml(record.localFileId)}">`
    + `<div class="queue-cell cell-name" title="${detail}">${name}</div>`
    + `<div class="queue-cell cell-type">${escapeHtml(typeCellText(record))}</div>`
    + `<div class="queue-cell cell-number">${escapeHtml(tail || '--')}</div>`
    + `<div class="queue-cell cell-date">${escapeHtml(date || '--')}</div>`
    + `<div class="queue-cell cell-amount">${escapeHtml(amount)}</div>`
    + `<div class="queue-cell cell-status">${escapeHtml(status)}</div>`
    + '<div class="queue-cell cell-actions">'
    + copiesHtml(record)
    // Only pages that were read can be turned.
    + `<button type="button" class="turn-btn" aria-label="旋转" title="旋转"${record.previewStatus === 'ready' && record.pages.length > 0 ? '' : ' disabled'}>${ICON_TURN}</button>`
    + `<button type="button" class="remove-btn delete-btn" aria-label="删除" title="删除">${ICON_TRASH}</button>`
    + `<span class="drag-icon" aria-hidden="true">${ICON_DRAG}</span>`
    + '</div>';
  const joined = companionsText(record);
  if (joined) {
    const names = escapeHtml(record.companions.map((file) => file.name).join('\n'));
    html += `<div class="meta-line joined-line" title="${names}">${escapeHtml(joined)}</div>`;
  }
  const mismatch = amountMismatchText(record);
  if (mismatch) html += `<div class="meta-line mismatch-line">${escapeHtml(mismatch)}</div>`;
  const processed = historyMarkText(record.historyMark);
  if (processed) {
    html += `<div class="meta-line history-line">${escapeHtml(processed)}</div>`;
  }
  if (record.ext === 'data') {
    html += '<div class="meta-line data-line">只有发票数据（XML），没有可打印的版式文件</div>';
  }
  if (record.previewStatus === 'failed' && fieldText(record.previewError) !== '') {
    const message = escapeHtml(record.previewError);
    html += `<div class="meta-line error-line" title="${message}">预览失败：${message}</div>`;
  }
  return `${html}</div>`;
}
