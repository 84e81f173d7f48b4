// What an invoice prints beside its QR code (seller, buyer, amounts, title, item, issuer; a ticket's
// traveller and trip), found in its page's text by the printed labels and where they stand.
// Pure: the page workers, the page thread and Node tests hand in text items with their positions.
//
// Invoices store their text in many ways: in reading order or in the order of their template (all
// labels first, then the values), one string per field or one glyph at a time with blanks between,
// half- or full-width colons, a value after its label or on the line below it. So nothing here
// relies on the order of the items: they are laid out again as lines by their places on the page.

// A record's printed fields before anything is read (and for a picture, which has no text).
export const PRINTED_FIELDS_EMPTY = {
  category: '',
  invoiceTitle: '',
  sellerName: '',
  sellerTaxId: '',
  buyerName: '',
  buyerTaxId: '',
  amountBeforeTax: null,
  taxAmount: null,
  totalWithTax: null,
  itemName: '',
  issuer: '',
  traveller: '',
  trip: '',
  // The printed amount that disagrees with the QR code's (printedAmountMismatch), else null.
  amountMismatch: null,
};

const FULL_WIDTH = { '：': ':', '（': '(', '）': ')', '￥': '¥', '\u3000': ' ', '，': ',', '／': '/' };
const normalChar = (ch) => FULL_WIDTH[ch] ?? ch;

// Text items of a page as PDF.js gives them (`getTextContent`) in the page's own top-down points:
// { text, x, y (baseline), width, size }. Only text running left to right is kept: an invoice's
// fields are never drawn turned, and a page turned as a whole comes upright through `viewport`.
export function pageTextItems(textContent, viewportTransform) {
  const [va, vb, vc, vd, ve, vf] = viewportTransform;
  const items = [];
  for (const item of textContent?.items ?? []) {
    if (!item || typeof item.str !== 'string' || item.str === '' || !Array.isArray(item.transform)) continue;
    const [a, b, c, d, e, f] = item.transform;
    const m0 = va * a + vc * b;
    const m1 = vb * a + vd * b;
    const m2 = va * c + vc * d;
    const m3 = vb * c + vd * d;
    if (!(m0 > 0) || Math.abs(m1) > 0.1 * m0) continue;
    items.push({
      text: item.str,
      x: va * e + vc * f + ve,
      y: vb * e + vd * f + vf,
      width: (item.width || 0) * Math.hypot(va, vb),
      size: Math.hypot(m2, m3) || Math.abs(m0),
    });
  }
  return items;
}

// --- lines ----------------------------------------------------------------------------------------

// The page's glyphs as lines, top to bottom. A line is { y, size, text, xs, sizes }: its text with
// a blank where glyphs stand apart and a tab where a gap parts two columns, and for every character
// of that text the x where it starts and the size it was drawn at.
function layOut(items) {
  const glyphs = [];
  for (const item of items) {
    const chars = [...item.text];
    const step = chars.length ? (item.width > 0 ? item.width / chars.length : item.size) : 0;
    chars.forEach((ch, i) => {
      const c = normalChar(ch);
      if (/\s/.test(c)) return;
      glyphs.push({ ch: c, x: item.x + i * step, end: item.x + (i + 1) * step, y: item.y, size: item.size || 1 });
    });
  }
  glyphs.sort((p, q) => p.y - q.y || p.x - q.x);
  const rows = [];
  for (const glyph of glyphs) {
    const row = rows.at(-1);
    if (row && Math.abs(glyph.y - row.y) <= 0.4 * Math.min(row.size, glyph.size)) row.glyphs.push(glyph);
    else rows.push({ y: glyph.y, size: glyph.size, glyphs: [glyph] });
  }
  return rows.map((row) => {
    row.glyphs.sort((p, q) => p.x - q.x);
    let text = '';
    const xs = [];
    const sizes = [];
    let last = null;
    for (const glyph of row.glyphs) {
      if (last) {
        const gap = glyph.x - last.end;
        const size = Math.max(last.size, glyph.size);
        // Letter-spaced labels ("名    称") keep their gaps under four characters; columns lie farther apart.
        const mark = gap > 4 * size ? '\t' : gap > 0.3 * size ? ' ' : '';
        if (mark) {
          text += mark;
          xs.push(last.end);
          sizes.push(size);
        }
      }
      text += glyph.ch;
      xs.push(glyph.x);
      sizes.push(glyph.size);
      last = glyph;
    }
    return { y: row.y, size: Math.max(...row.glyphs.map((g) => g.size)), text, xs, sizes };
  });
}

// A label as a pattern whose characters may stand apart ("名 称 :").
function spaced(label) {
  return [...label].map((ch) => ch.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')).join('[ \\t]*');
}
const labelPattern = (label, colon = true) => new RegExp(`${spaced(label)}${colon ? '[ \\t]*:' : ''}`, 'g');

// Every place a pattern matches: { line, index (of the line), at, end (character offsets) }.
function findAll(lines, pattern, accept = () => true) {
  const found = [];
  lines.forEach((line, index) => {
    pattern.lastIndex = 0;
    for (let match = pattern.exec(line.text); match; match = pattern.exec(line.text)) {
      const place = { line, index, at: match.index, end: match.index + match[0].length, match };
      if (accept(place)) found.push(place);
      if (match[0].length === 0) pattern.lastIndex += 1;
    }
  });
  return found;
}

// Blanks inside a value matter only between Latin letters and digits ("ABC Co Ltd").
function cleanValue(raw) {
  return raw.replace(/\s+/g, ' ').trim()
    .replace(/ (?=[^\x00-\x7f])|(?<=[^\x00-\x7f]) /g, '');
}

const ANY_LABEL = /^[ \t]*(?:名[ \t]*称|纳[ \t]*税[ \t]*人|统[ \t]*一|地[ \t]*址|开[ \t]*户|电[ \t]*话|购[ \t]*买[ \t]*方|销[ \t]*售[ \t]*方|开[ \t]*票|价[ \t]*税|备[ \t]*注)[^:]{0,16}:/;

// The value of a label found at `place`: what follows it in its column on its line; when nothing
// does, what stands under the label on the next line.
function valueAt(lines, place) {
  const rest = place.line.text.slice(place.end);
  if (!ANY_LABEL.test(rest)) {
    const value = cleanValue(rest.replace(/^[ \t]+/, '').split('\t')[0]);
    if (value) return value;
  }
  return valueBelow(lines, place);
}

function valueBelow(lines, place) {
  const labelX = place.line.xs[place.at];
  const size = place.line.sizes[place.at];
  const below = lines[place.index + 1];
  if (!below || below.y - place.line.y > 3 * size) return '';
  // The column of the line below that starts nearest the label.
  const columns = [];
  let start = 0;
  for (let i = 0; i <= below.text.length; i += 1) {
    if (i === below.text.length || below.text[i] === '\t') {
      if (i > start) columns.push({ from: start, to: i });
      start = i + 1;
    }
  }
  const near = columns.filter((column) => Math.abs(below.xs[column.from] - labelX) <= 3 * size);
  if (near.length === 0) return '';
  near.sort((p, q) => Math.abs(below.xs[p.from] - labelX) - Math.abs(below.xs[q.from] - labelX));
  const text = below.text.slice(near[0].from, near[0].to);
  return ANY_LABEL.test(text) ? '' : cleanValue(text);
}

// --- amounts --------------------------------------------------------------------------------------

const AMOUNT = /(-?¥?[ \t]*-?\d[\d,]*\.\d{1,2})(?![\d%])/g;

// The amounts in a piece of a line; digits drawn apart ("¥ 5 0 . 0 0") are read as one number.
function amountsIn(text) {
  const joined = text.replace(/(?<=[\d.,¥-]) (?=[\d.,¥])/g, '');
  return [...joined.matchAll(AMOUNT)].map((match) => Number(match[1].replace(/[¥,\s]/g, '')));
}

const round2 = (value) => Math.round(value * 100) / 100;

function readAmounts(lines, ticket) {
  let total = null;
  for (const place of findAll(lines, labelPattern('价税合计', false))) {
    const rest = place.line.text.slice(place.end);
    const small = rest.search(new RegExp(`\\([ \\t]*${spaced('小写')}[ \\t]*\\)`));
    const amounts = amountsIn(small >= 0 ? rest.slice(small) : rest);
    if (amounts.length) {
      total = amounts[0];
      break;
    }
  }
  if (total === null) {
    // A ticket prints its fare after "票价:", or alone with its sign.
    const fare = findAll(lines, labelPattern('票价'))[0];
    if (fare) total = amountsIn(fare.line.text.slice(fare.end))[0] ?? null;
    else if (ticket) {
      const signed = (line) => (line.text.includes('¥') ? amountsIn(line.text.slice(line.text.indexOf('¥'))) : []);
      total = lines.map(signed).find((amounts) => amounts.length)?.[0] ?? null;
    }
  }
  let net = null;
  let tax = null;
  // The row of sums: "合 计" (not "价税合计") with the amount and the tax after it.
  const sums = findAll(lines, labelPattern('合计', false), (place) => !/[税价]$/.test(place.line.text.slice(0, place.at).trim()));
  for (const place of sums) {
    const rest = place.line.text.slice(place.end);
    if (/^\s*[(（]?\s*大/.test(rest)) continue;
    const amounts = amountsIn(rest);
    if (amounts.length === 0) continue;
    net = amounts[0];
    if (amounts.length > 1) tax = amounts[1];
    break;
  }
  // A tax printed as *** (exempt) or one of the three missing: the other two give it.
  if (net !== null && tax === null && total !== null) tax = round2(total - net);
  if (net === null && tax !== null && total !== null) net = round2(total - tax);
  if (total === null && net !== null && tax !== null) total = round2(net + tax);
  return { amountBeforeTax: net, taxAmount: tax, totalWithTax: total };
}

// --- parties --------------------------------------------------------------------------------------

const NAME = /(?<![目务方物])名[ \t]*称[ \t]*:/g;
const TAX_ID = /(?<!方)(?:统[ \t]*一[ \t]*社[ \t]*会[ \t]*信[ \t]*用[ \t]*代[ \t]*码[ \t]*(?:\/[ \t]*)?)?(?:纳[ \t]*税[ \t]*人[ \t]*识[ \t]*别[ \t]*号[ \t]*)?:/g;

// The buyer's and seller's places among a label's places: two on one line stand side by side
// (buyer left), else one above the other (buyer on top); one alone is the buyer's unless it stands
// in the seller's block.
function sides(lines, places) {
  if (places.length === 0) return {};
  if (places.length === 1) {
    const [only] = places;
    const before = lines.slice(Math.max(0, only.index - 3), only.index + 1).map((line) => line.text).join('');
    return /销[ \t]*售[ \t]*方/.test(before) && !/购[ \t]*买[ \t]*方/.test(before) ? { seller: only } : { buyer: only };
  }
  const [first, second] = places;
  if (first.index === second.index) {
    const [left, right] = first.at < second.at ? [first, second] : [second, first];
    return { buyer: left, seller: right };
  }
  return { buyer: first, seller: second };
}

function taxIdValue(lines, place) {
  const value = valueAt(lines, place).replace(/\s/g, '');
  return /^[0-9A-Z]{15,20}$/i.test(value) ? value.toUpperCase() : '';
}

function readParties(lines) {
  const fields = {};
  const explicit = (label) => findAll(lines, labelPattern(label))[0];
  const buyerName = explicit('购买方名称');
  const sellerName = explicit('销售方名称');
  const names = sides(lines, findAll(lines, NAME));
  fields.buyerName = buyerName ? valueAt(lines, buyerName) : names.buyer ? valueAt(lines, names.buyer) : '';
  fields.sellerName = sellerName ? valueAt(lines, sellerName) : names.seller && names.seller !== names.buyer ? valueAt(lines, names.seller) : '';
  // A tax id label is one of the two long forms, or "统一社会信用代码" alone.
  const idPlaces = findAll(lines, TAX_ID, (place) => /[码号][ \t]*:$/.test(place.match[0]));
  const ids = buyerName && !sellerName && idPlaces.length === 1 ? { buyer: idPlaces[0] } : sides(lines, idPlaces);
  fields.buyerTaxId = ids.buyer ? taxIdValue(lines, ids.buyer) : '';
  fields.sellerTaxId = ids.seller ? taxIdValue(lines, ids.seller) : '';
  return fields;
}

// --- the rest -------------------------------------------------------------------------------------

const TITLE_WORDS = /发票|客票|行程单/;

// The title: the largest text in the top third of the page that names an invoice or a ticket.
function readTitle(lines, pageHeight) {
  const top = lines.filter((line) => line.y <= pageHeight / 3 && TITLE_WORDS.test(line.text.replace(/\s/g, '')));
  if (top.length === 0) return '';
  const line = top.reduce((best, other) => (other.size > best.size ? other : best));
  let title = '';
  [...line.text].forEach((ch, i) => {
    if (line.sizes[i] >= 0.8 * line.size) title += ch;
  });
  return title.replace(/\s/g, '').replace(/\(/g, '（').replace(/\)/g, '）');
}

function readItem(lines) {
  const label = findAll(lines, /项[ \t]*目[ \t]*名[ \t]*称|货[ \t]*物[ \t]*或[ \t]*应[ \t]*税[ \t]*劳[ \t]*务[ \t]*[、,]?[ \t]*服[ \t]*务[ \t]*名[ \t]*称/g)[0];
  return label ? valueBelow(lines, label) : '';
}

function readTraveller(lines) {
  const named = findAll(lines, labelPattern('旅客姓名'))[0] ?? findAll(lines, labelPattern('乘车人'))[0];
  if (named) return valueAt(lines, named);
  // A railway ticket prints the traveller after the masked id number.
  for (const line of lines) {
    const match = line.text.match(/\d{6,}[*\dXx]*\*{2,}[*\dXx]*[ \t]*([\u4e00-\u9fff·]{2,})/);
    if (match) return match[1];
  }
  return '';
}

function readTrip(lines) {
  for (const [index, line] of lines.entries()) {
    const stations = [...line.text.matchAll(/([\u4e00-\u9fff]{2,})[ \t]*站/g)].map((match) => match[1]);
    if (stations.length < 2) continue;
    const train = line.text.match(/(?:^|[ \t])([GDCZTKSYL]\d{1,4})(?=[ \t]|$)/);
    const when = lines.slice(index + 1, index + 4).map((other) => other.text.replace(/[ \t]/g, ''))
      .map((text) => text.match(/(\d{4})年(\d{1,2})月(\d{1,2})日(\d{1,2}:\d{2})开/)).find(Boolean);
    const parts = [`${stations[0]}—${stations[1]}`];
    if (train) parts.push(train[1]);
    if (when) parts.push(`${when[1]}-${when[2].padStart(2, '0')}-${when[3].padStart(2, '0')} ${when[4]}`);
    return parts.join(' ');
  }
  const from = findAll(lines, labelPattern('自'))[0];
  const to = findAll(lines, labelPattern('至'))[0];
  return from && to ? `${valueAt(lines, from)}—${valueAt(lines, to)}` : '';
}

// The category a list groups invoices by: a ticket by its QR type or title, a toll by what it
// names, anything else the platform titles an invoice.
export function invoiceCategory({ invoiceType = '', invoiceTitle = '', itemName = '', text = '' } = {}) {
  if (invoiceType === '51' || /铁路/.test(invoiceTitle)) return '火车票';
  if (invoiceType === '61' || /航空|行程单/.test(invoiceTitle)) return '机票';
  if (/通行费/.test(invoiceTitle) || /通行费/.test(itemName) || /通行费/.test(text)) return '通行费';
  if (/发票/.test(invoiceTitle)) return '发票';
  return invoiceTitle || itemName ? '其他' : '';
}

// The printed fields of one page's text items (pageTextItems). Fields not printed stay empty.
export function readPrintedFields(items, { pageHeight = Infinity } = {}) {
  const lines = layOut(items);
  if (lines.length === 0) return { ...PRINTED_FIELDS_EMPTY };
  const title = readTitle(lines, pageHeight);
  const tickety = /客票|行程单/.test(title);
  const fields = { ...PRINTED_FIELDS_EMPTY, ...readParties(lines), ...readAmounts(lines, tickety) };
  fields.invoiceTitle = title;
  fields.itemName = readItem(lines);
  const issuer = findAll(lines, labelPattern('开票人'))[0];
  fields.issuer = issuer ? valueAt(lines, issuer) : '';
  fields.traveller = tickety ? readTraveller(lines) : '';
  fields.trip = tickety ? readTrip(lines) : '';
  fields.category = invoiceCategory({
    invoiceTitle: fields.invoiceTitle,
    itemName: fields.itemName,
    text: lines.slice(0, 6).map((line) => line.text.replace(/\s/g, '')).join(''),
  });
  return fields;
}

// QR codes of the 数电 invoices and tickets give the amount with tax; the older invoices' codes
// give it before tax.
export function qrAmountIncludesTax(invoiceType) {
  return /^[3568]/.test(String(invoiceType ?? ''));
}

// The printed amount that differs from what the QR code says, beyond what the code's amount means
// for its type (the total with tax, or the amount before it); null when they agree, either is
// missing, or the record's amount came from its data rather than a code that was read.
export function printedAmountMismatch({ qrRawText, invoiceType, invoiceAmount, amountBeforeTax, totalWithTax }) {
  if (!qrRawText || typeof invoiceAmount !== 'number' || !Number.isFinite(invoiceAmount)) return null;
  const printed = qrAmountIncludesTax(invoiceType) ? totalWithTax : amountBeforeTax;
  return typeof printed === 'number' && Number.isFinite(printed) && Math.abs(printed - invoiceAmount) > 0.005 ? printed : null;
}
