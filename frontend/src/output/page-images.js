// Page images: a page drawn at the size the screen shows it, made when a sheet showing it is
// scrolled near, by the page workers (on the page thread where they cannot). Each image is an
// encoded blob behind an object URL, a few hundred kilobytes; the most recently used are kept up
// to a total size, older ones are released and drawn again should they be wanted.
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { PDF_CMAP_URL, PDF_STANDARD_FONT_URL } from '../workspace/constants.js';
import { WorkerFallback, getPageWorkers } from '../import/worker-pool.js';
import { pageCanvas } from '../import/import.js';
import { drawPdfPage, openPdfFile, pictureSize } from '../import/page-reading.js';
import { blobToBase64 } from '../workspace/utils.js';
import { decodeImageFile, fileBlob } from '../import/host-files.js';

// What the kept images may hold together (encoded); a long list scrolled through keeps this much.
const KEPT_IMAGE_BYTES = 64 * 1024 * 1024;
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

// Pictures keep their own kind: a PNG may be transparent, a photo compresses as JPEG.
const imageType = (page) => (page.kind === 'image' && /\.jpe?g$/i.test(page.fileName) ? 'image/jpeg' : 'image/png');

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

export function createPageImages({ keptLimit = KEPT_IMAGE_BYTES } = {}) {
  // key → { edge, url, bytes } of made images, least recently used first; key → promise of those
  // being made.
  const kept = new Map();
  const making = new Map();
  let keptBytes = 0;
  // Images being made for pages released meanwhile: they are not kept.
  const dropped = new Set();

  function trim() {
    for (const [key, entry] of kept) {
      if (keptBytes <= keptLimit || kept.size <= 1) break;
      URL.revokeObjectURL(entry.url);
      keptBytes -= entry.bytes;
      kept.delete(key);
    }
  }

  // An object URL of the page's image with its longest edge `edge` pixels. The URL stays valid
  // while the image is kept: an image element given it keeps showing it after that.
  function imageUrl(page, edge) {
    const held = kept.get(page.key);
    if (held && held.edge === edge) {
      kept.delete(page.key);
      kept.set(page.key, held);
      return Promise.resolve(held.url);
    }
    const wantedKey = `${page.key}@${edge}`;
    if (making.has(wantedKey)) return making.get(wantedKey);
    const made = draw(page, { edge }, imageType(page)).then((blob) => {
      // Released while it was drawn: nobody would release it later.
      if (dropped.delete(wantedKey)) return '';
      const url = URL.createObjectURL(blob);
      const old = kept.get(page.key);
      if (old) {
        URL.revokeObjectURL(old.url);
        keptBytes -= old.bytes;
        kept.delete(page.key);
      }
      kept.set(page.key, { edge, url, bytes: blob.size });
      keptBytes += blob.size;
      trim();
      return url;
    }).finally(() => {
      making.delete(wantedKey);
      dropped.delete(wantedKey);
    });
    making.set(wantedKey, made);
    return made;
  }

  // The pages' images are let go (their record left the list).
  function release(pages) {
    for (const page of Array.isArray(pages) ? pages : []) {
      if (!page || !page.key) continue;
      for (const wantedKey of making.keys()) {
        if (wantedKey.startsWith(`${page.key}@`)) dropped.add(wantedKey);
      }
      const entry = kept.get(page.key);
      if (!entry) continue;
      URL.revokeObjectURL(entry.url);
      keptBytes -= entry.bytes;
      kept.delete(page.key);
    }
  }

  return {
    imageUrl,
    release,
    get keptBytes() {
      return keptBytes;
    },
  };
}
