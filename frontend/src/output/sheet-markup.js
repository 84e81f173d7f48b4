// One sheet drawn from its page images: each page an image element placed (and turned) in percent
// of the sheet, the dividers thin blocks of their colour. Styles are inline so that the markup
// looks the same wherever it is put.
import { DIVIDER_COLOR, slotTurn } from './compose.js';
import { escapeHtml } from '../workspace/utils.js';

// Percent with enough digits to stay within a hundredth of a millimetre on A4.
const percent = (value, of) => `${Number(((value / of) * 100).toFixed(4))}%`;

function pageImageHtml(sheet, slot) {
  const turn = slotTurn(slot.turn);
  const sideways = turn % 2 === 1;
  // The image is laid out unturned around the box's centre, then turned about that centre.
  const width = sideways ? slot.h : slot.w;
  const height = sideways ? slot.w : slot.h;
  const left = slot.x + slot.w / 2 - width / 2;
  const top = slot.y + slot.h / 2 - height / 2;
  const style = `position:absolute;display:block;margin:0;max-width:none;max-height:none;`
    + `left:${percent(left, sheet.width)};top:${percent(top, sheet.height)};`
    + `width:${percent(width, sheet.width)};height:${percent(height, sheet.height)};`
    + (turn ? `transform:rotate(${turn * 90}deg);transform-origin:center center;` : '');
  const key = escapeHtml(String(slot.page?.key ?? ''));
  const record = escapeHtml(String(slot.page?.recordId ?? ''));
  return `<img class="sheet-page" data-page="${key}" data-record="${record}" decoding="async" alt="" draggable="false" style="${style}">`;
}

// A cut line is the same block painted in dashes that start at the line's first end, each period
// (dash and gap) a share of the line's length, as the merged PDF's dash pattern lays them.
function dashBackground(sheet, vertical, length) {
  const [on, off] = sheet.dividerDash;
  const period = on + off;
  const drawn = Number(((on / period) * 100).toFixed(4));
  const size = `${Number(((period / length) * 100).toFixed(4))}%`;
  return `background:linear-gradient(to ${vertical ? 'bottom' : 'right'},${DIVIDER_COLOR} ${drawn}%,transparent ${drawn}%);`
    + `background-size:${vertical ? `100% ${size}` : `${size} 100%`};background-repeat:repeat-${vertical ? 'y' : 'x'};`;
}

function dividerHtml(sheet, [x1, y1, x2, y2]) {
  const t = sheet.dividerWidth;
  const vertical = x1 === x2;
  const left = Math.min(x1, x2) - (vertical ? t / 2 : 0);
  const top = Math.min(y1, y2) - (y1 === y2 ? t / 2 : 0);
  const width = vertical ? t : Math.abs(x2 - x1);
  const height = y1 === y2 ? t : Math.abs(y2 - y1);
  const paint = sheet.dividerDash ? dashBackground(sheet, vertical, vertical ? height : width) : `background:${DIVIDER_COLOR};`;
  return `<div class="sheet-divider${sheet.dividerDash ? ' cut-line' : ''}" style="position:absolute;${paint}`
    + `left:${percent(left, sheet.width)};top:${percent(top, sheet.height)};`
    + `width:${percent(width, sheet.width)};height:${percent(height, sheet.height)};"></div>`;
}

const ANCHORS = { left: 'start', center: 'middle', right: 'end' };

// The sheet's own words in the font the host embeds, at the same baselines and alignments.
function textsHtml(sheet) {
  const texts = Array.isArray(sheet.texts) ? sheet.texts : [];
  if (texts.length === 0) return '';
  const runs = texts.map((t) => `<text x="${t.x}" y="${t.y}" font-size="${t.size}" text-anchor="${ANCHORS[t.align] ?? 'start'}">${escapeHtml(t.text)}</text>`).join('');
  return `<svg class="sheet-texts" viewBox="0 0 ${sheet.width} ${sheet.height}" preserveAspectRatio="none" aria-hidden="true" `
    + 'style="position:absolute;left:0;top:0;width:100%;height:100%;overflow:visible" '
    + `font-family="'Noto Sans CJK SC','Noto Sans CJK','Microsoft YaHei',sans-serif" fill="#000">${runs}</svg>`;
}

// The inside of a sheet box that has the sheet's proportions and `position:relative`. The images
// name their page (its key) in data-page and are given a source once the sheet is near the view.
export function sheetContentHtml(sheet) {
  const pages = sheet.slots.map((slot) => pageImageHtml(sheet, slot)).join('');
  return pages + sheet.dividers.map((line) => dividerHtml(sheet, line)).join('') + textsHtml(sheet);
}
