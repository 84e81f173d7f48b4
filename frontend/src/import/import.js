// Turning host file records into in-page files and invoice records, and reading each file's
// pages (their sizes) and QR code.
// The functions here hold no state; the files service (files.js) drives them.
import { mimeForFileName } from '../workspace/utils.js';
import { HostFile, decodeImageFile, fileBlob } from './host-files.js';
import { imageReadSize, openPdfFile, pdfPageSizes, readPdfPrintedFields, scanImage, scanPdfFirstPage } from './page-reading.js';
import { INVOICE_FIELDS_EMPTY } from './recognition.js';
import { PRINTED_FIELDS_EMPTY } from './printed-fields.js';

// The host unpacks archives itself; one reaches the page only as a row saying why it could not be
// unpacked (its reading answers the reason). An OFD reaches the page as the PDF the host converted
// it to, an XML as its invoice data alone.
const INVOICE_EXTENSIONS = ['.pdf', '.ofd', '.png', '.jpg', '.jpeg', '.zip', '.xml'];
const FORMATS = ['pdf', 'ofd', 'image', 'xml'];

export function isSupportedInvoiceName(name) {
  const lower = String(name ?? '').toLowerCase();
  return INVOICE_EXTENSIONS.some((ext) => lower.endsWith(ext));
}

// What the user's file was, by its name: "pdf", "ofd", "xml" or "image".
export function formatForName(name) {
  const lower = String(name ?? '').toLowerCase();
  for (const format of ['pdf', 'ofd', 'xml']) if (lower.endsWith(`.${format}`)) return format;
  return 'image';
}

// The invoice data a file carries beside its QR code (its QR fields and what it prints), in the
// record's field form; null when it names no invoice number.
export function invoiceDataFields(data) {
  if (!data || typeof data !== 'object') return null;
  const textOf = (value) => (value == null ? '' : String(value).trim());
  const numberOf = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
  const invoiceNumber = textOf(data.invoiceNumber);
  if (!invoiceNumber) return null;
  const fields = {
    invoiceType: textOf(data.invoiceType),
    invoiceCode: textOf(data.invoiceCode),
    invoiceNumber,
    invoiceDate: textOf(data.invoiceDate),
    invoiceAmount: numberOf(data.invoiceAmount),
    invoiceCheckCode: textOf(data.invoiceCheckCode),
  };
  for (const [field, empty] of Object.entries(PRINTED_FIELDS_EMPTY)) {
    if (field === 'amountMismatch') continue;
    fields[field] = empty === null ? numberOf(data[field]) : textOf(data[field]);
  }
  return fields;
}

// Host replies (InvoiceFileData: name, mimeType, size, the host's file id) to the files the page
// reads from the host (host-files.js), in order. Entries without a name or an id, and zero-byte
// files, are left out.
export function convertHostRecords(reply) {
  const entries = Array.isArray(reply) ? reply : [];
  const files = [];
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const name = entry.name == null ? '' : String(entry.name);
    const id = entry.fileId == null ? '' : String(entry.fileId);
    const size = Number(entry.size);
    if (!name || !id || !(size > 0)) continue;
    const type = entry.mimeType ? String(entry.mimeType) : mimeForFileName(name);
    const format = FORMATS.includes(entry.format) ? entry.format : formatForName(name);
    files.push(new HostFile({ name, type, size, id, format, invoiceData: invoiceDataFields(entry.invoiceData) }));
  }
  return files;
}

// How a record's pages are read: a PDF (an OFD arrives converted), a picture, or none at all for
// invoice data alone.
function readKind(file, format) {
  if (format === 'xml') return 'data';
  if (format === 'pdf' || format === 'ofd' || String(file.type) === 'application/pdf') return 'pdf';
  return 'image';
}

export function createInvoiceRecord(file, sourceIndex) {
  const format = file.format || formatForName(file.name);
  return {
    localFileId: crypto.randomUUID(),
    // The host's name for the file on disk: the merged PDF is written from it.
    fileId: file.hostFileId ? String(file.hostFileId) : '',
    sourceIndex,
    name: file.name,
    file,
    ext: readKind(file, format),
    format,
    // What the file says of the invoice beside its QR code (fields, or null).
    invoiceData: file.invoiceData ?? null,
    // The other files of the same invoice in other formats, joined into this row: { name, fileId, format }.
    companions: [],
    previewStatus: 'pending',
    pages: [],
    // Quarter turns clockwise that show the file's pages upright (every page as its first).
    quarterTurns: 0,
    ...INVOICE_FIELDS_EMPTY,
    ...PRINTED_FIELDS_EMPTY,
    qrRawText: '',
    // Which pass read the QR code ("host: pdf image", "page worker", ...): for diagnosis only.
    qrReadBy: '',
    previewError: '',
    recognitionError: '',
    recognitionStatus: 'pending',
  };
}

// A page of a record: its size in points (as a viewer shows it), the quarter turns clockwise beyond
// that it is shown with (its record's), and what its image is drawn from (page-images.js).
function pageEntries(record, sizes, turns) {
  return sizes.map(({ pageWidth, pageHeight }, index) => ({
    key: `${record.localFileId}:${index + 1}`,
    fileName: record.name,
    pageNo: index + 1,
    pageWidth,
    pageHeight,
    turns,
    kind: record.ext,
    file: record.file,
  }));
}

// What a page worker or the page thread read of a file ({ pages: sizes, scan, printed }) as the
// record's pages, the turns that set them upright (as the first page's code lies), and the scan
// and printed fields recognition takes (a picture prints nothing that is read).
export function readToPages(record, read) {
  const turns = read.scan?.turns || 0; // 0–3 (qr-scan.js)
  return { pages: pageEntries(record, read.pages, turns), quarterTurns: turns, scan: read.scan, printed: read.printed ?? null };
}

// Reads a PDF on the page thread (where no worker can): its page sizes and its first page's QR code.
// `documentOptions` may override renderer settings where the platform differs (tests under Node).
export async function readPdfFile(file, { pdfjs, cMapUrl, standardFontDataUrl, decoders, scanRegions, documentOptions }) {
  // As in the workers: a QR code is never text, and the page's fonts are not loaded for it.
  const loadingTask = openPdfFile(pdfjs, await file.arrayBuffer(), {
    cMapUrl, standardFontDataUrl, documentOptions: { skipText: true, ...documentOptions },
  });
  try {
    const document_ = await loadingTask.promise;
    const pages = await pdfPageSizes(document_);
    const scan = await scanPdfFirstPage(document_, { pdfjs, makeCanvas: pageCanvas, decoders, regions: scanRegions });
    return { pages, scan, printed: await readPdfPrintedFields(document_) };
  } finally {
    loadingTask.destroy().catch(() => {});
  }
}

export function pageCanvas(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

// Reads a picture on the page thread: its size and its QR code, from the picture at its own size
// (reduced to IMAGE_READ_EDGE).
export async function readImageFile(file, { decoders, scanRegions }) {
  const image = await decodeImageFile(file);
  const pageWidth = image.naturalWidth || image.width;
  const pageHeight = image.naturalHeight || image.height;
  const read = imageReadSize(pageWidth, pageHeight);
  let source = image;
  if (read.width !== pageWidth || read.height !== pageHeight) {
    source = pageCanvas(read.width, read.height);
    const context = source.getContext('2d');
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
    context.drawImage(image, 0, 0, read.width, read.height);
  }
  try {
    const scan = await scanImage(source, read.width, read.height, { makeCanvas: pageCanvas, decoders, regions: scanRegions });
    return { pages: [{ pageWidth, pageHeight }], scan };
  } finally {
    if (source !== image) {
      source.width = 0;
      source.height = 0;
    }
  }
}

// Starts reading a file in a page worker (worker-pool.js). The promise gives { pages: sizes, scan },
// or fails with the renderer's error (or the host's, for a file gone or changed), or with
// WorkerFallback when the page thread has to read this file itself. `wanted` is asked before the
// work starts.
export async function startRead(record, { pool, cMapUrl, standardFontDataUrl, scanRegions, wanted }) {
  if (record.ext === 'pdf') {
    const data = await record.file.arrayBuffer();
    return pool.run('readPdf', { data, cMapUrl, standardFontDataUrl, scanRegions }, { transfer: [data], wanted });
  }
  return pool.run('readImage', { blob: await fileBlob(record.file), scanRegions }, { wanted });
}
