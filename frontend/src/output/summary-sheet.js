// The summary sheet (汇总表) put before the invoices' sheets on request: a title and the date, a
// table of the listed invoices over as many A4 portrait sheets as it needs, subtotals by category
// and a grand total, and a strip to sign. It is a sheet of the same plan as the invoices' (no
// slots; its rules as dividers, its words as texts), so the preview, the merged PDF and the print
// draw it from the same numbers; the host draws the texts with an embedded font.
import { formatThousands } from '../workspace/utils.js';
import { qrAmountIncludesTax } from '../import/printed-fields.js';

export const SUMMARY_TITLE = '发票汇总表';
const A4 = { width: 595.28, height: 841.89 };
const MARGIN = 40;
const ROW = 16;
const TEXT = 8;
const TABLE_TOP = 108;
const BOTTOM = A4.height - 56;
// Columns in points: label, width, alignment of their cells.
const COLUMNS = [
  ['序号', 26, 'center'], ['开票日期', 56, 'left'], ['类别', 38, 'left'], ['销售方', 140, 'left'],
  ['发票号码', 100, 'left'], ['不含税金额', 54, 'right'], ['税额', 44, 'right'], ['价税合计', 57.28, 'right'],
];

const money = (value) => (typeof value === 'number' && Number.isFinite(value) ? formatThousands(value.toFixed(2)) : '');
const round2 = (value) => Math.round(value * 100) / 100;

// The three amounts of a record: as printed, else what its QR code's amount means for its type.
export function summaryAmounts(record) {
  const known = (value) => typeof value === 'number' && Number.isFinite(value);
  if (known(record.totalWithTax) || known(record.amountBeforeTax)) {
    return { net: known(record.amountBeforeTax) ? record.amountBeforeTax : null, tax: known(record.taxAmount) ? record.taxAmount : null, total: known(record.totalWithTax) ? record.totalWithTax : null };
  }
  if (!known(record.invoiceAmount)) return { net: null, tax: null, total: null };
  return qrAmountIncludesTax(record.invoiceType)
    ? { net: null, tax: null, total: record.invoiceAmount }
    : { net: record.invoiceAmount, tax: null, total: null };
}

// Text cut to `width` points at `size`, measured as the font sets it: a CJK character one em, any
// other about half of one.
export function fitText(text, width, size) {
  const em = (ch) => (ch.codePointAt(0) < 0x2e80 ? 0.55 : 1);
  let used = 0;
  let out = '';
  for (const ch of String(text ?? '')) {
    if ((used + em(ch)) * size > width) return `${out.slice(0, -1)}…`;
    used += em(ch);
    out += ch;
  }
  return out;
}

function columnEdges() {
  let x = MARGIN;
  return COLUMNS.map(([label, width, align]) => {
    const edge = { label, left: x, right: x + width, align };
    x += width;
    return edge;
  });
}

// A cell's text placed in its column, as a sheet text in points.
function cell(column, y, text, size = TEXT) {
  const inner = 3;
  const x = column.align === 'center' ? (column.left + column.right) / 2 : column.align === 'right' ? column.right - inner : column.left + inner;
  return { x, y, size, text: fitText(text, column.right - column.left - 2 * inner, size), align: column.align };
}

// The table's lines: a row of cells for each invoice, then a subtotal for each category and the
// grand total.
function tableLines(records) {
  const rows = records.map((record, index) => {
    const { net, tax, total } = summaryAmounts(record);
    return {
      cells: [String(index + 1), record.invoiceDate, record.category || '其他', record.sellerName, record.invoiceNumber, money(net), money(tax), money(total)],
      category: record.category || '其他',
      net, tax, total,
    };
  });
  const sums = new Map();
  const add = (key, row) => {
    const sum = sums.get(key) ?? { count: 0, net: 0, tax: 0, total: 0 };
    sum.count += 1;
    sum.net += row.net ?? 0;
    sum.tax += row.tax ?? 0;
    sum.total += row.total ?? 0;
    sums.set(key, sum);
  };
  for (const row of rows) add(row.category, row);
  const totals = [...sums.entries()].map(([category, sum]) => ({
    cells: ['', '', '', `小计（${category}）${sum.count}张`, '', money(round2(sum.net)), money(round2(sum.tax)), money(round2(sum.total))],
  }));
  const grand = { count: 0, net: 0, tax: 0, total: 0 };
  for (const sum of sums.values()) for (const key of Object.keys(grand)) grand[key] += sum[key];
  totals.push({ cells: ['', '', '', `合计 ${grand.count}张`, '', money(round2(grand.net)), money(round2(grand.tax)), money(round2(grand.total))], bold: true });
  return { rows, totals };
}

// The summary's sheets for the listed invoices (`records`, in list order), dated `now`, in the
// plan's sheet pixels (`constants`: COMPOSE_PAGE_WIDTH × COMPOSE_PAGE_HEIGHT for A4 portrait).
export function summarySheets(records, constants, now = new Date()) {
  const invoices = (Array.isArray(records) ? records : []).filter((record) => record?.recognitionStatus === 'ready');
  const { rows, totals } = tableLines(invoices);
  const lines = [...rows, ...totals];
  // Lines per sheet; the last sheet keeps room for the signature strip under its lines.
  const perSheet = Math.floor((BOTTOM - TABLE_TOP - ROW) / ROW);
  const lastSheet = perSheet - 3;
  const pages = [];
  let at = 0;
  while (lines.length - at > lastSheet) {
    const take = Math.min(perSheet, lines.length - at - 1);
    pages.push(lines.slice(at, at + take));
    at += take;
  }
  pages.push(lines.slice(at));
  const date = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
  const edges = columnEdges();
  const f = constants.COMPOSE_PAGE_WIDTH / A4.width;
  const px = (value) => Math.round(value * f * 100) / 100;
  return pages.map((pageLines, index) => {
    const texts = [];
    const rules = [];
    const rule = (x1, y1, x2, y2) => rules.push([px(x1), px(y1), px(x2), px(y2)]);
    texts.push({ x: A4.width / 2, y: 60, size: 18, text: SUMMARY_TITLE, align: 'center' });
    texts.push({ x: MARGIN, y: 88, size: 9, text: `制表日期：${date}`, align: 'left' });
    texts.push({ x: A4.width - MARGIN, y: 88, size: 9, text: `共 ${rows.length} 张发票`, align: 'right' });
    const tableRight = edges.at(-1).right;
    rule(MARGIN, TABLE_TOP - 12, tableRight, TABLE_TOP - 12);
    for (const column of edges) texts.push({ ...cell(column, TABLE_TOP, column.label, 8.5), align: column.align === 'right' ? 'right' : column.align });
    rule(MARGIN, TABLE_TOP + 5, tableRight, TABLE_TOP + 5);
    let y = TABLE_TOP;
    for (const line of pageLines) {
      y += ROW;
      line.cells.forEach((text, i) => {
        if (text !== '') texts.push(cell(edges[i], y, text, line.bold ? 9 : TEXT));
      });
    }
    rule(MARGIN, y + 5, tableRight, y + 5);
    const last = index === pages.length - 1;
    if (last) {
      const sign = Math.min(BOTTOM, y + 2 * ROW + 12);
      texts.push({ x: MARGIN, y: sign, size: 10, text: '报销人：', align: 'left' });
      texts.push({ x: MARGIN + 185, y: sign, size: 10, text: '审核人：', align: 'left' });
      texts.push({ x: MARGIN + 370, y: sign, size: 10, text: '日期：', align: 'left' });
      for (const [from, to] of [[MARGIN + 42, MARGIN + 165], [MARGIN + 227, MARGIN + 350], [MARGIN + 400, tableRight]]) rule(from, sign + 3, to, sign + 3);
    }
    texts.push({ x: A4.width / 2, y: A4.height - 28, size: 8, text: `第 ${index + 1} / ${pages.length} 页`, align: 'center' });
    return {
      kind: 'summary',
      orientation: 'portrait',
      width: constants.COMPOSE_PAGE_WIDTH,
      height: constants.COMPOSE_PAGE_HEIGHT,
      slots: [],
      dividers: rules,
      dividerWidth: Math.max(2, px(0.6)),
      texts: texts.map((t) => ({ ...t, x: px(t.x), y: px(t.y), size: px(t.size) })),
    };
  });
}
