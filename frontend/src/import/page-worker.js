// The page's worker (see worker-pool.js): reads a file's page sizes and its first page's QR code,
// and draws page images at the size asked for, with the same drawing as the page thread
// (page-reading.js).
//
// Where this thread cannot give the same pixels as the page would, a job answers `fallback` and
// the page does that piece itself: a PDF that needs the document's SVG filters (transfer
// functions, luminosity soft masks).
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs';
import { WorkerMessageHandler } from 'pdfjs-dist/legacy/build/pdf.worker.mjs';
import zxingWasmUrl from 'zxing-wasm/reader/zxing_reader.wasm?url';
import { loadQrDecoders } from './qr-decoders.js';
import { readAsset } from './host-files.js';
import { IMAGE_UNDECODABLE, PAGE_TOO_LARGE, engineText } from './failure-text.js';
import {
  drawPdfPage, imageReadSize, openPdfFile, pdfPageSizes, readPdfPrintedFields, scanImage, scanPdfFirstPage,
} from './page-reading.js';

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

// --- jobs ------------------------------------------------------------------------------------

const makeCanvas = (width, height) => new OffscreenCanvas(width, height);
// The decoder's module as the page compiled it, when the page had it ready for this worker.
let givenQrWasm = null;
const decoders = () => loadQrDecoders(() => givenQrWasm ?? readBytes(absolute(zxingWasmUrl)));

function openPdf(data, { cMapUrl, standardFontDataUrl, skipText = false }) {
  return openPdfFile(pdfjs, data, {
    cMapUrl: absolute(cMapUrl),
    standardFontDataUrl: absolute(standardFontDataUrl),
    documentOptions: {
      skipText,
      ownerDocument: workerDocument,
      CanvasFactory: OffscreenCanvasFactory,
      FilterFactory: PageOnlyFilterFactory,
      CMapReaderFactory: CMapReader,
      StandardFontDataFactory: StandardFontReader,
      useWorkerFetch: false,
    },
  });
}

async function withPdf(data, paths, work) {
  const loadingTask = openPdf(data, paths);
  try {
    return await work(await loadingTask.promise);
  } finally {
    loadingTask.destroy().catch(() => {});
  }
}

async function encode(canvas, type) {
  try {
    return await canvas.convertToBlob({ type });
  } catch (error) {
    // A canvas of a size allowed that the browser could not hold reads as empty.
    console.warn('[页面图像生成失败]', engineText(error));
    throw new Error(PAGE_TOO_LARGE);
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

// A PDF's page sizes, what its first page's QR code reads and what that page prints. A QR code is
// never text: the page is drawn without its text, and so without loading its fonts as faces; its
// text is read as text. Without `scanRegions` (the host read the code already) nothing is drawn.
async function readPdf({ data, cMapUrl, standardFontDataUrl, scanRegions }) {
  return withPdf(data, { cMapUrl, standardFontDataUrl, skipText: true }, async (document_) => {
    const pages = await pdfPageSizes(document_);
    const scan = scanRegions
      ? await scanPdfFirstPage(document_, { pdfjs, makeCanvas, decoders: await decoders(), regions: scanRegions })
      : null;
    const printed = await readPdfPrintedFields(document_);
    return { pages, scan, printed };
  });
}

async function decodeImage(blob, resize) {
  try {
    return await createImageBitmap(blob, resize ? { ...resize, resizeQuality: 'high' } : undefined);
  } catch (error) {
    console.warn('[图片解码失败]', engineText(error));
    throw new Error(IMAGE_UNDECODABLE);
  }
}

// A picture's size and what its QR code reads.
async function readImage({ blob, scanRegions }) {
  let bitmap = await decodeImage(blob);
  const pageWidth = bitmap.width;
  const pageHeight = bitmap.height;
  const read = imageReadSize(pageWidth, pageHeight);
  if (read.width !== pageWidth || read.height !== pageHeight) {
    bitmap.close();
    bitmap = await decodeImage(blob, { resizeWidth: read.width, resizeHeight: read.height });
  }
  try {
    const scan = await scanImage(bitmap, read.width, read.height, { makeCanvas, decoders: await decoders(), regions: scanRegions });
    return { pages: [{ pageWidth, pageHeight }], scan };
  } finally {
    bitmap.close();
  }
}

// A PDF page drawn whole (longest edge `edge` pixels, or at `scale`) and encoded as `type`.
async function pdfPageImage({ data, cMapUrl, standardFontDataUrl, pageNo, edge, scale, type }) {
  return withPdf(data, { cMapUrl, standardFontDataUrl }, async (document_) => {
    const canvas = await drawPdfPage(document_, pageNo, { pdfjs, makeCanvas, edge, scale });
    return encode(canvas, type);
  });
}

// A picture reduced to `width` × `height` and encoded as `type`.
async function pictureImage({ blob, width, height, type }) {
  const bitmap = await decodeImage(blob, { resizeWidth: width, resizeHeight: height });
  const canvas = new OffscreenCanvas(width, height);
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close();
  return encode(canvas, type);
}

const JOBS = { readPdf, readImage, pdfPageImage, pictureImage };

self.addEventListener('message', async (event) => {
  const message = event.data;
  if (message && message.tqPrepare === true) {
    // Files are about to come: the decoder loads before the first of them.
    if (message.qrWasm instanceof WebAssembly.Module) givenQrWasm = message.qrWasm;
    decoders().catch(() => {});
    return;
  }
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
