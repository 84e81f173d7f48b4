// Reading invoice files without drawing whole pages at print size: a PDF's page sizes come from
// its page tree, its QR code from the top-left area of the first page only, and the page images
// the queue and the preview show are drawn at screen size when they are needed. Shared by the page
// workers and the page thread: the caller hands in the renderer, a canvas maker and the decoders.
import { cutRegion, invoiceLooks, readFirstInvoiceQr } from './qr-scan.js';
import { PAGE_EMPTY, PAGE_TOO_LARGE, engineText } from './failure-text.js';
import { PRINTED_FIELDS_EMPTY, pageTextItems, readPrintedFields } from './printed-fields.js';

// The scale the QR area of a PDF's first page is drawn at (216 pixels per inch): an invoice's
// 2 cm code comes out about 170 pixels wide, a module 4 to 5 pixels.
export const QR_RENDER_SCALE = 3;
// How much sharper the second look at a PDF's QR area is drawn than the first.
const SHARPER_FACTOR = 2;
// A picture invoice is read no larger than this (a 10000-pixel scan holds no finer code).
const IMAGE_READ_EDGE = 7000;

// The largest canvas drawn. A larger one the browser may not make at all (every drawing on it is
// lost and only the pixels it should give fail, after all the work), and one it makes holds more
// than a gigabyte.
const MAX_PAGE_SIDE = 32767;
const MAX_PAGE_PIXELS = 16384 * 16384;

// The pixel size of a drawing `width` × `height`; one that cannot be made fails with the message
// the user reads.
function canvasSize(width, height) {
  const w = Math.floor(width);
  const h = Math.floor(height);
  if (w < 1 || h < 1) throw new Error(PAGE_EMPTY);
  if (w > MAX_PAGE_SIDE || h > MAX_PAGE_SIDE || w * h > MAX_PAGE_PIXELS) throw new Error(PAGE_TOO_LARGE);
  return { width: w, height: h };
}

function release(canvas) {
  canvas.width = 0;
  canvas.height = 0;
}

// The part of the page (fractions from its top-left corner) that every scan region lies in.
function scanArea(regions) {
  return {
    right: Math.min(1, Math.max(...regions.map((region) => region.left + region.width))),
    bottom: Math.min(1, Math.max(...regions.map((region) => region.top + region.height))),
  };
}

// Opens a PDF with the settings every reading and drawing uses; `documentOptions` adds what the
// platform needs (the workers' canvas and font factories, Node in tests).
export function openPdfFile(pdfjs, bytes, { cMapUrl, standardFontDataUrl, documentOptions }) {
  return pdfjs.getDocument({
    data: new Uint8Array(bytes),
    cMapUrl,
    cMapPacked: true,
    standardFontDataUrl,
    // Fonts the file does not embed may come from the system; embedded ones load as font faces.
    useSystemFonts: true,
    disableFontFace: false,
    // The page's content security policy has no 'unsafe-eval'.
    isEvalSupported: false,
    ...documentOptions,
  });
}

// Draws the top-left `right` × `bottom` part of a PDF page at `scale` onto a new canvas; the
// drawing itself clips what lies outside. Annotation appearances are drawn as on paper (the print
// intent): invoice seals are often stamp or signature annotations, and one not marked for printing
// is left off the screen as the host leaves it off the paper. A drawing whose pixels are read back (`read`) is kept in
// memory rather than on a graphics card it would have to come back from.
async function drawPdfArea(page, { pdfjs, makeCanvas, scale, right = 1, bottom = 1, read = false }) {
  const viewport = page.getViewport({ scale });
  const { width, height } = canvasSize(Math.max(1, viewport.width * right), Math.max(1, viewport.height * bottom));
  const canvas = makeCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: read });
  if (!context) throw new Error('无法创建Canvas上下文');
  await page.render({ canvasContext: context, viewport, intent: 'print', annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
  return canvas;
}

function pixelsOf(canvas) {
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
  return { data, width: canvas.width, height: canvas.height };
}

// Every page's size in points, in order: the layout needs them, and a page that cannot be read (or
// drawn at the scale its code is read at) fails the file here, as it would later.
export async function pdfPageSizes(document_) {
  const sizes = [];
  for (let pageNo = 1; pageNo <= document_.numPages; pageNo += 1) {
    const page = await document_.getPage(pageNo);
    const { width, height } = page.getViewport({ scale: 1 });
    canvasSize(width * QR_RENDER_SCALE, height * QR_RENDER_SCALE);
    sizes.push({ pageWidth: width, pageHeight: height });
  }
  return sizes;
}

// Reads the QR code of a PDF's first page ({ text, turns } or { error }; `turns`: the quarter
// turns clockwise that set the page upright). Only what a look reads is drawn:
// the first, quick look (the first region at half size, a sixth of the pixels of the area the
// regions cover, and enough for most invoices) is drawn at half scale by itself; the area of the
// scan regions is drawn at QR_RENDER_SCALE only when the looks at full size are taken, and the
// sharper area and the whole page only for the pages that need them.
export async function scanPdfFirstPage(document_, { pdfjs, makeCanvas, decoders, regions }) {
  const page = await document_.getPage(1);
  const full = page.getViewport({ scale: QR_RENDER_SCALE });
  const width = Math.floor(full.width);
  const height = Math.floor(full.height);
  const { right, bottom } = scanArea(regions);
  // The area at QR_RENDER_SCALE, drawn once for the looks at full size.
  let area = null;
  // Draws the part of the page from its top-left corner to the region's far corner at
  // QR_RENDER_SCALE × factor and cuts the region from it.
  async function drawRegion(region, factor) {
    const canvas = await drawPdfArea(page, {
      pdfjs, makeCanvas, scale: QR_RENDER_SCALE * factor, right: region.left + region.width, bottom: region.top + region.height, read: true,
    });
    try {
      return cutRegion(makeCanvas, canvas, Math.floor(full.width * factor), Math.floor(full.height * factor), region, 1);
    } finally {
      release(canvas);
    }
  }
  try {
    const looks = invoiceLooks({
      cut: async (region, factor) => {
        if (factor !== 1 || region.left + region.width > right || region.top + region.height > bottom) return drawRegion(region, factor);
        area ??= await drawPdfArea(page, { pdfjs, makeCanvas, scale: QR_RENDER_SCALE, right, bottom, read: true });
        return cutRegion(makeCanvas, area, width, height, region, 1);
      },
      width,
      height,
      regions,
      quick: true,
      // A vector or embedded-image code comes out sharp where the first drawing blurred it.
      sharper: async () => {
        const canvas = await drawPdfArea(page, { pdfjs, makeCanvas, scale: QR_RENDER_SCALE * SHARPER_FACTOR, right, bottom, read: true });
        try {
          return pixelsOf(canvas);
        } finally {
          release(canvas);
        }
      },
    });
    return await readScan(decoders, looks);
  } finally {
    if (area) release(area);
    page.cleanup();
  }
}

// What the first page of a PDF prints of its invoice (printed-fields.js), from its text with the
// places PDF.js gives it. A page whose text cannot be read prints nothing: its file still imports.
export async function readPdfPrintedFields(document_) {
  let page = null;
  try {
    page = await document_.getPage(1);
    const viewport = page.getViewport({ scale: 1 });
    const content = await page.getTextContent();
    return readPrintedFields(pageTextItems(content, viewport.transform), { pageHeight: viewport.height });
  } catch (error) {
    console.warn('[票面文字读取失败]', engineText(error));
    return { ...PRINTED_FIELDS_EMPTY };
  } finally {
    page?.cleanup();
  }
}

// The size a picture is read at: its own, or reduced to IMAGE_READ_EDGE.
export function imageReadSize(naturalWidth, naturalHeight) {
  const factor = Math.min(1, IMAGE_READ_EDGE / Math.max(naturalWidth, naturalHeight, 1));
  return {
    width: Math.max(1, Math.round(naturalWidth * factor)),
    height: Math.max(1, Math.round(naturalHeight * factor)),
  };
}

// Reads the QR code of a decoded picture of width × height pixels (as scanPdfFirstPage).
export async function scanImage(source, width, height, { makeCanvas, decoders, regions }) {
  const looks = invoiceLooks({
    cut: (region, factor) => cutRegion(makeCanvas, source, width, height, region, factor),
    width,
    height,
    regions,
  });
  return readScan(decoders, looks);
}

async function readScan(decoders, looks) {
  try {
    const found = await readFirstInvoiceQr(decoders, looks);
    return found.text ? { text: found.text, turns: found.turns } : { error: found.error };
  } catch (error) {
    return { error: error && error.message ? error.message : String(error) };
  }
}

// The pixel size of a picture's image whose longest edge is `edge` (none: the picture's own); a
// picture is not enlarged past its own pixels.
export function pictureSize(width, height, edge = 0) {
  const factor = edge ? Math.min(1, edge / Math.max(width, height)) : 1;
  return { width: Math.max(1, Math.round(width * factor)), height: Math.max(1, Math.round(height * factor)) };
}

// A PDF page drawn whole, with its longest edge `edge` pixels or at `scale`, on a new canvas.
export async function drawPdfPage(document_, pageNo, { pdfjs, makeCanvas, edge = 0, scale = 0 }) {
  const page = await document_.getPage(pageNo);
  try {
    const points = page.getViewport({ scale: 1 });
    const at = scale || edge / Math.max(points.width, points.height);
    return await drawPdfArea(page, { pdfjs, makeCanvas, scale: at });
  } finally {
    page.cleanup();
  }
}
