// The page's worker (see worker-pool.js): renders PDF pages to PNG and reads the first page's QR
// code from the rendered pixels, with the same drawing as the page thread.
//
// Where this thread cannot give the same pixels as the page would, a job answers `fallback` and
// the page does that piece itself: a PDF that needs the document's SVG filters (transfer
// functions, luminosity soft masks).
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { WorkerMessageHandler } from 'pdfjs-dist/legacy/build/pdf.worker.mjs';
import zxingWasmUrl from 'zxing-wasm/reader/zxing_reader.wasm?url';
import { NOT_FOUND, cutRegion, invoiceLooks, readFirstInvoiceQr } from './qr-scan.js';
import { loadQrDecoders, readAsset } from './qr-decoders.js';
import { PAGE_TOO_LARGE, engineText } from './failure-text.js';
import { pageImageSize } from './import.js';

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

const readBytes = async (url) => new Uint8Array(await readAsset(url));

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

const workerCanvas = (width, height) => new OffscreenCanvas(width, height);

// How much sharper the second look at a PDF's top-left area is rendered than the page itself.
const SHARPER_FACTOR = 2;

// The top-left area every scan region lies in, rendered again at a higher scale: a vector or
// embedded-image QR code comes out sharp where the page's own rendering blurred it.
async function renderSharper(page, scale, regions) {
  const viewport = page.getViewport({ scale: scale * SHARPER_FACTOR });
  const right = Math.max(...regions.map((region) => region.left + region.width));
  const bottom = Math.max(...regions.map((region) => region.top + region.height));
  const width = Math.max(1, Math.floor(viewport.width * Math.min(1, right)));
  const height = Math.max(1, Math.floor(viewport.height * Math.min(1, bottom)));
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error('无法创建识别画布');
  // Whatever lies outside the canvas is clipped away by the drawing itself.
  await page.render({ canvasContext: context, viewport, annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
  const { data } = context.getImageData(0, 0, width, height);
  canvas.width = 0;
  canvas.height = 0;
  return { data, width, height };
}

// The regions are cut from the rendered page exactly as from its PNG image: onto white, one pixel
// to one pixel (a rendered PDF page is opaque, so the pixels are the same). A first look at the
// first region at half size costs a quarter of a full one and finds the code of a rendered
// invoice page; the later looks (qr-scan.js) run only for the pages that need them.
async function scanRendered(canvas, regions, page, scale) {
  try {
    const decoders = await loadQrDecoders(() => readBytes(absolute(zxingWasmUrl)));
    const looks = invoiceLooks({
      cut: (region, factor) => cutRegion(workerCanvas, canvas, canvas.width, canvas.height, region, factor),
      width: canvas.width,
      height: canvas.height,
      regions,
      quick: true,
      sharper: page ? () => renderSharper(page, scale, regions) : null,
    });
    const found = await readFirstInvoiceQr(decoders, looks);
    return found.text ? { text: found.text } : { error: found.error || NOT_FOUND };
  } catch (error) {
    return { error: error && error.message ? error.message : String(error) };
  }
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
      const { width, height } = pageImageSize(viewport);
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext('2d');
      if (!context) throw new Error('无法创建Canvas上下文');
      await page.render({ canvasContext: context, viewport, annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
      if (pageNo === 1 && scanRegions) scan = await scanRendered(canvas, scanRegions, page, scale);
      const blob = await canvas.convertToBlob({ type: 'image/png' }).catch((error) => {
        // A canvas of a size allowed above that the browser could not hold reads as empty.
        console.warn('[页面图像生成失败]', engineText(error));
        throw new Error(PAGE_TOO_LARGE);
      });
      const size = page.getViewport({ scale: 1 });
      pages.push({ blob, width: canvas.width, height: canvas.height, pageWidth: size.width, pageHeight: size.height });
      canvas.width = 0;
      canvas.height = 0;
      page.cleanup();
    }
  } finally {
    loadingTask.destroy().catch(() => {});
  }
  return { pages, scan };
}

const JOBS = { renderPdf };

self.addEventListener('message', async (event) => {
  const message = event.data;
  if (!message || typeof message !== 'object' || message.tqJob === undefined) return;
  const { tqJob, type, payload } = message;
  try {
    const job = JOBS[type];
    if (!job) throw new NeedsPageThread(`unknown job ${type}`);
    const result = await job(payload);
    self.postMessage({ tqJob, ok: true, result });
  } catch (error) {
    const text = error && typeof error === 'object' && 'message' in error ? String(error.message) : String(error ?? '');
    // The name tells the page which kind of failure this is (the renderer's PasswordException...).
    const name = error && typeof error === 'object' && typeof error.name === 'string' ? error.name : 'Error';
    self.postMessage({ tqJob, ok: false, fallback: error instanceof NeedsPageThread, message: text, name });
  }
});

self.postMessage({ tqReady: true });
