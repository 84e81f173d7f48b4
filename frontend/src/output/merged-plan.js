// The merged PDF's plan for the host: the preview sheets as A4 or A5 pages in points, each slot
// naming its file by the host's id, sent to be saved or printed (the host's SaveMergedPdf or
// PrintMergedPdf).
import { DIVIDER_COLOR, normalizePreviewPage, slotTurn } from './compose.js';
import { pagePngBase64 } from './page-images.js';
import { engineText } from '../import/failure-text.js';

// A4 in points by orientation.
export const A4_POINTS = {
  portrait: { width: 595.28, height: 841.89 },
  landscape: { width: 841.89, height: 595.28 },
};
// A5 (148 × 210 mm), landscape only.
export const A5_LANDSCAPE_POINTS = { width: 595.28, height: 419.53 };

function paperPoints(sheet) {
  if (sheet.paper === 'a5') return A5_LANDSCAPE_POINTS;
  return A4_POINTS[sheet.orientation === 'landscape' ? 'landscape' : 'portrait'];
}

const points = (value) => Math.round(value * 1000) / 1000;

// The sheets as the host writes them: pages of their paper in points, from the sheet's top-left
// corner; each slot names its source by the host's file id and page number. Cut lines go as a dash
// pattern in points, starting at each line's first end.
export function mergedPdfPlan(sheets) {
  return {
    sheets: sheets.map((sheet) => {
      const paper = paperPoints(sheet);
      const fx = paper.width / sheet.width;
      const fy = paper.height / sheet.height;
      return {
        width: paper.width,
        height: paper.height,
        slots: sheet.slots.map((slot) => ({
          file: String(slot.page?.fileId ?? ''),
          page: Number(slot.page?.pageNo) || 1,
          x: points(slot.x * fx),
          y: points(slot.y * fy),
          w: points(slot.w * fx),
          h: points(slot.h * fy),
          turn: slotTurn(slot.turn),
        })),
        lines: sheet.dividers.map(([x1, y1, x2, y2]) => ({ x1: points(x1 * fx), y1: points(y1 * fy), x2: points(x2 * fx), y2: points(y2 * fy) })),
        lineWidth: points(sheet.dividerWidth * fx),
        lineColor: DIVIDER_COLOR,
        ...(sheet.dividerDash ? { lineDash: sheet.dividerDash.map((v) => points(v * fx)) } : {}),
        texts: sheet.texts.map((t) => ({ x: points(t.x * fx), y: points(t.y * fy), size: points(t.size * fx), text: String(t.text), align: t.align })),
      };
    }),
  };
}

// The listed invoices whose pages are on the sheets (a file of invoice data alone has none).
export function printedRecords(state) {
  return state.files.filter((record) => record.previewStatus === 'ready' && record.pages.length > 0);
}

// Sends the plan of the preview sheets through `send` (the host's SaveMergedPdf or PrintMergedPdf),
// which builds the document from it. Should the host find a PDF that it cannot take apart (the page
// could render it), it names the file; the plan then goes again with that file's pages as the
// page's own renderings (page-images.js). Throws `unreadable` when the host still cannot read a file.
// `history` lists the invoices on the sheets (history-fields.js), which the host records once the
// document was saved or printed. Returns the host's last reply.
export async function sendMergedPlan(previewPages, send, unreadable, history = []) {
  const sheets = previewPages.map((page) => normalizePreviewPage(page));
  const plan = { ...mergedPdfPlan(sheets), history };
  const first = await send(JSON.stringify(plan));
  const needed = new Set(Array.isArray(first?.needImages) ? first.needImages.map(String) : []);
  if (needed.size === 0) return first;
  for (const [i, sheet] of plan.sheets.entries()) {
    for (const [j, slot] of sheet.slots.entries()) {
      if (!needed.has(slot.file)) continue;
      const { page } = sheets[i].slots[j];
      try {
        slot.image = await pagePngBase64(page);
      } catch (error) {
        // Neither the host nor the page can draw it: the user is told which file.
        console.warn('[页面绘制失败]', page.fileName, engineText(error));
        throw new Error(`无法绘制发票《${page.fileName}》，PDF未生成`);
      }
    }
  }
  const second = await send(JSON.stringify(plan));
  if (Array.isArray(second?.needImages) && second.needImages.length > 0) throw new Error(unreadable);
  return second;
}
