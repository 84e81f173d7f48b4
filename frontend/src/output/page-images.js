// Page images: for the preview, a page drawn by the host at the size the screen shows it, asked
// for when a sheet showing it is scrolled near; for a page the host will not draw, and for a merged
// document whose source the host cannot take apart, the page drawn here by the page workers (on the
// page thread where they cannot).
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { PDF_CMAP_URL, PDF_STANDARD_FONT_URL } from '../workspace/constants.js';
import { WorkerFallback, getPageWorkers } from '../import/worker-pool.js';
import { pageCanvas } from '../import/import.js';
import { drawPdfPage, openPdfFile, pictureSize } from '../import/page-reading.js';
import { blobToBase64 } from '../workspace/utils.js';
import { decodeImageFile, fileBlob } from '../import/host-files.js';

// The scale a page is drawn at for a merged PDF whose source the host cannot take apart (216
// pixels per inch): print quality for text, and a rare damaged file's pages stay a few megabytes.
const FALLBACK_PAGE_SCALE = 3;

function canvasBlob(canvas, type) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      canvas.width = 0;
      canvas.height = 0;
      if (blob) resolve(blob);
      else reject(new Error('画布导出失败'));
    }, type);
  });
}

// Draws the page on the page thread.
async function drawHere(page, { edge = 0, scale = 0 }, type) {
  if (page.kind === 'pdf') {
    const loadingTask = openPdfFile(pdfjs, await page.file.arrayBuffer(), { cMapUrl: PDF_CMAP_URL, standardFontDataUrl: PDF_STANDARD_FONT_URL });
    try {
      const canvas = await drawPdfPage(await loadingTask.promise, page.pageNo, { pdfjs, makeCanvas: pageCanvas, edge, scale });
      return await canvasBlob(canvas, type);
    } finally {
      loadingTask.destroy().catch(() => {});
    }
  }
  const image = await decodeImageFile(page.file);
  const { width, height } = pictureSize(page.pageWidth, page.pageHeight, edge);
  const canvas = pageCanvas(width, height);
  const context = canvas.getContext('2d');
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = 'high';
  context.drawImage(image, 0, 0, width, height);
  return canvasBlob(canvas, type);
}

// The page drawn with its longest edge `edge` pixels (a picture never enlarged), or a PDF page
// at `scale`, as an encoded blob.
async function draw(page, size, type) {
  const pool = getPageWorkers();
  if (pool) {
    try {
      if (page.kind === 'pdf') {
        const data = await page.file.arrayBuffer();
        return await pool.run('pdfPageImage', {
          data, cMapUrl: PDF_CMAP_URL, standardFontDataUrl: PDF_STANDARD_FONT_URL, pageNo: page.pageNo, ...size, type,
        }, { transfer: [data] });
      }
      const { width, height } = pictureSize(page.pageWidth, page.pageHeight, size.edge);
      return await pool.run('pictureImage', { blob: await fileBlob(page.file), width, height, type });
    } catch (error) {
      if (!(error instanceof WorkerFallback)) throw error;
    }
  }
  return drawHere(page, size, type);
}

// The page drawn at FALLBACK_PAGE_SCALE (a picture at its own size) as base64 PNG, for a merged
// document whose source file the host cannot take apart.
export async function pagePngBase64(page) {
  return blobToBase64(await draw(page, { scale: FALLBACK_PAGE_SCALE }, 'image/png'));
}

// The page drawn here (by the page workers, as PDF.js draws it) with its longest edge `edge` pixels,
// for a page the host would not draw (a file too deeply nested for it): an object URL the caller
// revokes once its image has loaded.
export async function pageImageHere(page, edge) {
  return URL.createObjectURL(await draw(page, { edge }, 'image/png'));
}

// Where the preview finds the page drawn with its longest edge `edge` pixels: the host draws it
// from the file it holds (a PDF page with its native renderer, a picture decoded at that size), and
// the engine keeps what is shown, so nothing is drawn or held in the page. '' for a file the host
// does not hold.
export function pageImageUrl(page, edge) {
  const id = page?.file?.hostFileId;
  const pageNo = Number(page?.pageNo);
  if (!id || !Number.isInteger(pageNo) || pageNo < 1) return '';
  return `/page-images/${encodeURIComponent(id)}/${pageNo}/${Math.max(1, Math.round(edge))}`;
}
