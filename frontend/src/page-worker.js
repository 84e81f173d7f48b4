// The page's worker (see worker-pool.js): renders PDF pages to PNG, reads the first page's QR
// code from the rendered pixels, and composes sheets, with the same drawing as the page thread.
//
// Where this thread cannot give the same pixels as the page would, a job answers `fallback` and
// the page does that piece itself: a PDF that needs the document's SVG filters (transfer
// functions, luminosity soft masks), and a sheet whose pages would be drawn turned or shrunk.
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { WorkerMessageHandler } from 'pdfjs-dist/legacy/build/pdf.worker.mjs';
import jsQR from 'jsqr';
import { scanRegionRect } from './recognition.js';
import { drawDividers, drawPageIntoSlot, fillSheet, fitPage } from './compose.js';
import { pdfImageFromPng, writePreparedPdf } from './pdf-image.js';

// The renderer's parser runs in this thread rather than in a worker of its own.
globalThis.pdfjsWorker = { WorkerMessageHandler };

class NeedsPageThread extends Error {}

// --- the renderer's platform in a worker -----------------------------------------------------

class OffscreenCanvasFactory {
  #enableHWA;

  constructor({ enableHWA = false } = {}) {
    this.#enableHWA = enableHWA;
  }

  create(width, height) {
    if (width <= 0 || height <= 0) throw new Error('Invalid canvas size');
    const canvas = new OffscreenCanvas(width, height);
    return { canvas, context: canvas.getContext('2d', { willReadFrequently: !this.#enableHWA }) };
  }

  reset(pair, width, height) {
    if (!pair.canvas) throw new Error('Canvas is not specified');
    if (width <= 0 || height <= 0) throw new Error('Invalid canvas size');
    pair.canvas.width = width;
    pair.canvas.height = height;
  }

  destroy(pair) {
    if (!pair.canvas) throw new Error('Canvas is not specified');
    pair.canvas.width = 0;
    pair.canvas.height = 0;
    pair.canvas = null;
    pair.context = null;
  }
}

// The page builds SVG filters in its document for these; a worker has no document.
class PageOnlyFilterFactory {
  addFilter(maps) {
    if (!maps) return 'none';
    throw new NeedsPageThread('transfer function');
  }

  addHCMFilter() {
    return 'none';
  }

  addAlphaFilter(map) {
    if (!map) return 'none';
    throw new NeedsPageThread('alpha soft mask filter');
  }

  addLuminosityFilter() {
    throw new NeedsPageThread('luminosity soft mask');
  }

  addHighlightHCMFilter() {
    return 'none';
  }

  destroy() {}
}

// Page assets are read with XMLHttpRequest: fetch() does not serve the page's own scheme here.
function readBytes(url) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url, true);
    request.responseType = 'arraybuffer';
    request.onload = () => {
      if ((request.status === 200 || request.status === 0) && request.response) resolve(new Uint8Array(request.response));
      else reject(new Error(request.statusText || `status ${request.status}`));
    };
    request.onerror = () => reject(new Error('request failed'));
    request.send(null);
  });
}

function readBlob(url) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url, true);
    request.responseType = 'blob';
    request.onload = () => (request.response && (request.status === 200 || request.status === 0) ? resolve(request.response) : reject(new Error('load failed')));
    request.onerror = () => reject(new Error('load failed'));
    request.send(null);
  });
}

class CMapReader {
  constructor({ baseUrl = null, isCompressed = true }) {
    this.baseUrl = baseUrl;
    this.isCompressed = isCompressed;
  }

  async fetch({ name }) {
    if (!this.baseUrl) throw new Error('Ensure that the `cMapUrl` and `cMapPacked` API parameters are provided.');
    if (!name) throw new Error('CMap name must be specified.');
    const url = this.baseUrl + name + (this.isCompressed ? '.bcmap' : '');
    try {
      return { cMapData: await readBytes(url), isCompressed: this.isCompressed };
    } catch {
      throw new Error(`Unable to load ${this.isCompressed ? 'binary ' : ''}CMap at: ${url}`);
    }
  }
}

class StandardFontReader {
  constructor({ baseUrl = null }) {
    this.baseUrl = baseUrl;
  }

  async fetch({ filename }) {
    if (!this.baseUrl) throw new Error('Ensure that the `standardFontDataUrl` API parameter is provided.');
    if (!filename) throw new Error('Font filename must be specified.');
    const url = `${this.baseUrl}${filename}`;
    try {
      return await readBytes(url);
    } catch {
      throw new Error(`Unable to load font data at: ${url}`);
    }
  }
}

// Font faces go to this worker's font set, which its canvases draw with.
const workerDocument = { fonts: self.fonts };

const absolute = (url) => new URL(url, self.location.href).href;

// --- QR code ---------------------------------------------------------------------------------

// The regions are cut from the rendered page exactly as from its PNG image: onto white, one pixel
// to one pixel (a rendered PDF page is opaque, so the pixels are the same).
function scanRegion(canvas, region, scale) {
  const { x, y, w, h } = scanRegionRect(canvas.width, canvas.height, region);
  const cw = Math.max(1, Math.round(w * scale));
  const ch = Math.max(1, Math.round(h * scale));
  const crop = new OffscreenCanvas(cw, ch);
  const context = crop.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error('无法创建识别画布');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, cw, ch);
  context.drawImage(canvas, x, y, w, h, 0, 0, cw, ch);
  const { data } = context.getImageData(0, 0, cw, ch);
  crop.width = 0;
  crop.height = 0;
  const result = jsQR(data, cw, ch);
  return result && result.data ? result.data : '';
}

// A first look at the first region at half size costs a quarter of a full one and finds the
// code of a rendered invoice page; a successful QR decode is the code's own text, whatever the
// scale. When it finds nothing, the regions are searched at full size, in order.
function scanRendered(canvas, regions) {
  try {
    const quick = regions.length > 0 ? scanRegion(canvas, regions[0], 0.5) : '';
    if (quick) return { text: quick };
    for (const region of regions) {
      const text = scanRegion(canvas, region, 1);
      if (text) return { text };
    }
  } catch (error) {
    return { error: error && error.message ? error.message : String(error) };
  }
  return { error: '未识别到发票二维码' };
}

// --- jobs ------------------------------------------------------------------------------------

async function renderPdf({ data, scale, cMapUrl, standardFontDataUrl, scanRegions }) {
  const loadingTask = pdfjs.getDocument({
    data,
    cMapUrl: absolute(cMapUrl),
    cMapPacked: true,
    standardFontDataUrl: absolute(standardFontDataUrl),
    useSystemFonts: true,
    disableFontFace: false,
    isEvalSupported: false,
    ownerDocument: workerDocument,
    CanvasFactory: OffscreenCanvasFactory,
    FilterFactory: PageOnlyFilterFactory,
    CMapReaderFactory: CMapReader,
    StandardFontDataFactory: StandardFontReader,
    useWorkerFetch: false,
  });
  const pages = [];
  let scan = null;
  try {
    const document_ = await loadingTask.promise;
    for (let pageNo = 1; pageNo <= document_.numPages; pageNo += 1) {
      const page = await document_.getPage(pageNo);
      const viewport = page.getViewport({ scale });
      const canvas = new OffscreenCanvas(Math.floor(viewport.width), Math.floor(viewport.height));
      const context = canvas.getContext('2d');
      if (!context) throw new Error('无法创建Canvas上下文');
      await page.render({ canvasContext: context, viewport, annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
      if (pageNo === 1 && scanRegions) scan = scanRendered(canvas, scanRegions);
      const blob = await canvas.convertToBlob({ type: 'image/png' });
      pages.push({ blob, width: canvas.width, height: canvas.height });
      canvas.width = 0;
      canvas.height = 0;
      page.cleanup();
    }
  } finally {
    loadingTask.destroy().catch(() => {});
  }
  return { pages, scan };
}

// One canvas per sheet size is kept between sheets: making a new one costs more than drawing a
// sheet. It is given back when no sheet has been composed for a moment.
const SHEET_CANVAS_IDLE_MS = 3000;
let sheetCanvas = null;
let sheetCanvasTimer = 0;

function takeSheetCanvas(width, height) {
  clearTimeout(sheetCanvasTimer);
  if (!sheetCanvas || sheetCanvas.canvas.width !== width || sheetCanvas.canvas.height !== height) {
    if (sheetCanvas) sheetCanvas.canvas.width = 0;
    const canvas = new OffscreenCanvas(width, height);
    // Drawn in memory (never on a GPU), opaque: the sheets are white paper.
    const context = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
    sheetCanvas = context ? { canvas, context } : null;
  }
  return sheetCanvas;
}

function releaseSheetCanvas() {
  clearTimeout(sheetCanvasTimer);
  if (sheetCanvas) {
    sheetCanvas.canvas.width = 0;
    sheetCanvas.canvas.height = 0;
    sheetCanvas = null;
  }
}

function releaseSheetCanvasLater() {
  clearTimeout(sheetCanvasTimer);
  sheetCanvasTimer = setTimeout(releaseSheetCanvas, SHEET_CANVAS_IDLE_MS);
}

async function decodePage(url) {
  try {
    return await createImageBitmap(await readBlob(url));
  } catch {
    throw new Error('加载预览图片失败');
  }
}

// Bitmaps drawn unturned and enlarged (or at their own size) come out the same as the page's
// image elements drawn at "high", which the engine enlarges with plain bilinear filtering; that
// is what "medium" asks for here. Shrinking and turning filter differently, so those sheets are
// left to the page.
function sameAsPage(fit) {
  return !fit.rotate && fit.scale >= 1;
}

async function composeSheet({ sources, geometry, showDivider }) {
  rowsBuffer = null; // the merged PDF's work buffer, not needed while sheets are composed
  const bitmaps = [];
  try {
    for (const url of sources) bitmaps.push(await decodePage(url));
    const fits = bitmaps.map((bitmap, i) => fitPage(geometry.mode, geometry.slots[i], bitmap.width, bitmap.height));
    if (!fits.every(sameAsPage)) throw new NeedsPageThread('turned or shrunk page');
    const sheet = takeSheetCanvas(geometry.width, geometry.height);
    if (!sheet) throw new Error('无法创建页面画布');
    const { canvas, context } = sheet;
    fillSheet(context, geometry);
    bitmaps.forEach((bitmap, i) => {
      drawPageIntoSlot(context, bitmap, bitmap.width, bitmap.height, geometry.slots[i], geometry.mode, 'medium');
    });
    if (showDivider) drawDividers(context, geometry);
    let blob;
    try {
      blob = await canvas.convertToBlob({ type: 'image/png' });
    } catch {
      blob = null;
    }
    if (!blob) throw new Error('画布导出失败');
    return { blob };
  } finally {
    for (const bitmap of bitmaps) bitmap.close();
    releaseSheetCanvasLater();
  }
}

// One sheet at a time is inflated into one buffer, kept while sheets keep coming.
let rowsBuffer = null;
let rowsBufferTimer = 0;
function reusableBuffer(size) {
  clearTimeout(rowsBufferTimer);
  if (!rowsBuffer || rowsBuffer.length < size) rowsBuffer = new Uint8Array(size);
  return rowsBuffer;
}
function releaseBufferLater() {
  clearTimeout(rowsBufferTimer);
  rowsBufferTimer = setTimeout(() => {
    rowsBuffer = null;
  }, SHEET_CANVAS_IDLE_MS);
}

// Buffers that go back with a job's answer instead of being copied.
const transfers = new WeakMap();
function withTransfer(result, buffers) {
  transfers.set(result, buffers);
  return result;
}

// A sheet's PNG as an image stream for the merged PDF (pdf-image.js).
async function pdfImage({ url }) {
  releaseSheetCanvas();
  let bytes;
  try {
    bytes = new Uint8Array(await (await readBlob(url)).arrayBuffer());
  } catch {
    throw new Error('加载预览图片失败');
  }
  try {
    const image = pdfImageFromPng(bytes, { buffer: reusableBuffer });
    if (!image) throw new NeedsPageThread('not an opaque 8-bit PNG');
    // A copy of its own: the stream may be a view into a larger buffer, and the copy is handed over.
    const data = image.data.slice();
    return withTransfer({ width: image.width, height: image.height, colors: image.colors, data }, [data.buffer]);
  } finally {
    releaseBufferLater();
  }
}

// The merged PDF of prepared sheet images; the writer is loaded on the first such job only.
async function mergedPdf({ pages }) {
  releaseSheetCanvas();
  rowsBuffer = null;
  const { jsPDF } = await import('jspdf');
  const bytes = writePreparedPdf(jsPDF, pages);
  return withTransfer({ bytes }, [bytes.buffer]);
}

const JOBS = { renderPdf, composeSheet, pdfImage, mergedPdf };

self.addEventListener('message', async (event) => {
  const message = event.data;
  if (!message || typeof message !== 'object' || message.tqJob === undefined) return;
  const { tqJob, type, payload } = message;
  try {
    const job = JOBS[type];
    if (!job) throw new NeedsPageThread(`unknown job ${type}`);
    const result = await job(payload);
    self.postMessage({ tqJob, ok: true, result }, (result && typeof result === 'object' && transfers.get(result)) || []);
  } catch (error) {
    const text = error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error ?? '');
    self.postMessage({ tqJob, ok: false, fallback: error instanceof NeedsPageThread, message: text });
  }
});

self.postMessage({ tqReady: true });
