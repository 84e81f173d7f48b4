// Turning host file records into in-page files, invoice records and rendered page images.
// The functions here hold no state; the files service (files.js) drives them.
import { base64ToBytes, canvasToObjectUrl, decodeImageFile, mimeForFileName } from './utils.js';
import { PAGE_EMPTY, PAGE_TOO_LARGE, engineText } from './failure-text.js';

const INVOICE_EXTENSIONS = ['.pdf', '.png', '.jpg', '.jpeg'];

export function isSupportedInvoiceName(name) {
  const lower = String(name ?? '').toLowerCase();
  return INVOICE_EXTENSIONS.some((ext) => lower.endsWith(ext));
}

// Host replies (InvoiceFileData: name, mimeType, base64 content, the host's file id) to File
// objects, in order; each carries the host's id as `hostFileId`. Entries without a name or without
// content (a zero-byte file) are left out.
export function convertHostRecords(reply) {
  const entries = Array.isArray(reply) ? reply : [];
  const files = [];
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const name = entry.name == null ? '' : String(entry.name);
    const content = entry.content == null ? '' : String(entry.content);
    if (!name || !content) continue;
    const bytes = base64ToBytes(content);
    const mimeType = entry.mimeType ? String(entry.mimeType) : mimeForFileName(name);
    const file = new File([bytes], name, { type: mimeType });
    file.hostFileId = entry.fileId == null ? '' : String(entry.fileId);
    files.push(file);
  }
  return files;
}

export function createInvoiceRecord(file, sourceIndex) {
  return {
    localFileId: crypto.randomUUID(),
    // The host's name for the file on disk: the merged PDF is written from it.
    fileId: file.hostFileId ? String(file.hostFileId) : '',
    sourceIndex,
    name: file.name,
    file,
    ext: String(file.name).toLowerCase().endsWith('.pdf') ? 'pdf' : 'image',
    previewStatus: 'pending',
    pages: [],
    invoiceType: '',
    invoiceCode: '',
    invoiceDate: '',
    invoiceNumber: '',
    invoiceAmount: null,
    invoiceCheckCode: '',
    qrRawText: '',
    previewError: '',
    recognitionError: '',
    recognitionStatus: 'pending',
  };
}

export function clampPixelRatio(value) {
  const ratio = Number(value);
  if (!Number.isFinite(ratio) || ratio <= 0) return 1;
  return Math.min(2, Math.max(1, ratio));
}

// Canvas size for an image page: the longest edge reduced to maxEdge (never enlarged by that
// step), then multiplied by the clamped device pixel ratio.
export function imagePageSize(naturalWidth, naturalHeight, devicePixelRatio, maxEdge) {
  const ratio = clampPixelRatio(devicePixelRatio);
  const longest = Math.max(naturalWidth, naturalHeight);
  const factor = longest > 0 ? Math.min(1, maxEdge / longest) : 1;
  return {
    width: Math.max(1, Math.round(naturalWidth * factor * ratio)),
    height: Math.max(1, Math.round(naturalHeight * factor * ratio)),
  };
}

// The largest page image made. A larger canvas the browser may not make at all (every drawing on
// it is lost and only the image it should give fails, after all the work), and one it makes holds
// more than a gigabyte.
export const MAX_PAGE_SIDE = 32767;
export const MAX_PAGE_PIXELS = 16384 * 16384;

// The pixel size of a page's image at `viewport`; a page that cannot have one fails with the
// message the user reads.
export function pageImageSize(viewport) {
  const width = Math.floor(viewport.width);
  const height = Math.floor(viewport.height);
  if (width < 1 || height < 1) throw new Error(PAGE_EMPTY);
  if (width > MAX_PAGE_SIDE || height > MAX_PAGE_SIDE || width * height > MAX_PAGE_PIXELS) throw new Error(PAGE_TOO_LARGE);
  return { width, height };
}

function releaseCanvas(canvas) {
  canvas.width = 0;
  canvas.height = 0;
}

// Renders every page of a PDF file. Pages made before a failure are released before the error is
// passed on. The document is destroyed afterwards so the worker lets go of it.
// `documentOptions` may override renderer settings where the platform differs (tests under Node).
export async function renderPdfPages(file, { pdfjs, scale, cMapUrl, standardFontDataUrl, revokePageSources, documentOptions }) {
  const data = new Uint8Array(await file.arrayBuffer());
  const loadingTask = pdfjs.getDocument({
    data,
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
  const pages = [];
  try {
    const document_ = await loadingTask.promise;
    try {
      for (let pageNo = 1; pageNo <= document_.numPages; pageNo += 1) {
        const page = await document_.getPage(pageNo);
        const viewport = page.getViewport({ scale });
        const { width, height } = pageImageSize(viewport);
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        if (!context) {
          throw new Error('无法创建Canvas上下文');
        }
        // Annotation appearances are drawn into the image: invoice seals are often stamp or
        // signature annotations, and there is no separate annotation layer to show them.
        await page.render({
          canvasContext: context,
          viewport,
          annotationMode: pdfjs.AnnotationMode.ENABLE,
        }).promise;
        const src = await canvasToObjectUrl(canvas).catch((error) => {
          // A canvas of a size allowed above that still gives no image: the browser could not hold it.
          console.warn('[页面图像生成失败]', engineText(error));
          releaseCanvas(canvas);
          throw new Error(PAGE_TOO_LARGE);
        });
        releaseCanvas(canvas);
        const size = page.getViewport({ scale: 1 });
        page.cleanup();
        pages.push({ fileName: file.name, pageNo, src, ownsSrc: true, pageWidth: size.width, pageHeight: size.height });
      }
    } catch (error) {
      revokePageSources(pages);
      throw error;
    }
  } finally {
    loadingTask.destroy().catch(() => {});
  }
  return pages;
}

export async function renderImagePage(file, { maxEdge, devicePixelRatio }) {
  const image = await decodeImageFile(file);
  const naturalWidth = image.naturalWidth || image.width;
  const naturalHeight = image.naturalHeight || image.height;
  const { width, height } = imagePageSize(naturalWidth, naturalHeight, devicePixelRatio, maxEdge);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) {
    throw new Error('无法创建Canvas上下文');
  }
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = 'high';
  context.drawImage(image, 0, 0, width, height);
  const src = await canvasToObjectUrl(canvas);
  releaseCanvas(canvas);
  return { fileName: file.name, pageNo: 1, src, ownsSrc: true, pageWidth: naturalWidth, pageHeight: naturalHeight };
}

// --- rendering in the page workers ----------------------------------------------------------

// Starts rendering a PDF in a page worker (worker-pool.js); with `scanRegions` the worker also
// reads the first page's QR code from the rendered pixels. The promise gives the rendered pages
// as PNG blobs, or fails with the renderer's error, or with WorkerFallback when the page thread
// has to render this file itself. `wanted` is asked before the work starts.
export async function startPdfRender(file, { pool, scale, cMapUrl, standardFontDataUrl, scanRegions, wanted }) {
  const data = await file.arrayBuffer();
  return pool.run(
    'renderPdf',
    { data, scale, cMapUrl, standardFontDataUrl, scanRegions },
    { transfer: [data], wanted },
  );
}

// Page images for the pages a worker rendered; each owns a new object URL for its PNG.
export function pagesFromRendered(fileName, rendered) {
  return rendered.pages.map((page, index) => ({
    fileName,
    pageNo: index + 1,
    src: URL.createObjectURL(page.blob),
    ownsSrc: true,
    pageWidth: page.pageWidth,
    pageHeight: page.pageHeight,
  }));
}
