// Invoice QR recognition: the QR code near the top-left corner of an invoice's first page carries
// "01,type,code,number,amount,date,check,..."; reading it fills the record's invoice fields.
//
// The payload rules are pure functions in qr-payload.js, the looks and decoders in qr-scan.js;
// this service reads a page image on the page thread, or takes what a page worker read.

import { loadImage } from './utils.js';
import { engineText, failureText } from './failure-text.js';
import { parseInvoiceQrText } from './qr-payload.js';
import { NOT_FOUND, cutRegion, invoiceLooks, readFirstInvoiceQr } from './qr-scan.js';

const RECOGNITION_FAILED = '二维码识别失败';

export { normalizeInvoiceDate, parseInvoiceAmount, parseInvoiceQrText, scanRegionRect } from './qr-payload.js';

function imageSize(image) {
  return {
    width: image.naturalWidth || image.width || 0,
    height: image.naturalHeight || image.height || 0,
  };
}

function pageCanvas(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

// Cuts a region out of a loaded image onto white (transparent parts of a PNG read as white paper),
// resampled by `scale`; returns the RGBA pixels for the decoders.
export function cropScanRegion(image, region, scale = 1) {
  const { width, height } = imageSize(image);
  return cutRegion(pageCanvas, image, width, height, region, scale);
}

const INVOICE_FIELDS_EMPTY = {
  invoiceType: '',
  invoiceCode: '',
  invoiceDate: '',
  invoiceNumber: '',
  invoiceAmount: null,
  invoiceCheckCode: '',
};

export function createRecognition(context) {
  const { state, constants, deps } = context;

  async function scanInvoiceQr(url) {
    const src = url == null ? '' : String(url);
    if (!src) {
      throw new Error('缺少可识别的页面图像');
    }
    const decoders = await deps.getQrDecoders();
    const image = await loadImage(src);
    const { width, height } = imageSize(image);
    const looks = invoiceLooks({
      cut: (region, scale) => cropScanRegion(image, region, scale),
      width,
      height,
      regions: constants.QR_SCAN_REGIONS,
    });
    const found = await readFirstInvoiceQr(decoders, looks);
    if (found.text) return found.text;
    throw new Error(found.error || NOT_FOUND);
  }

  // What a page worker read of the first page's QR code while rendering it ({ text } or
  // { error }), the same as scanning its image would give.
  function fromScan(scan) {
    if (scan.text) return scan.text;
    throw new Error(scan.error || NOT_FOUND);
  }

  // `scan`, when given, is what a page worker already read from the first page (see above).
  async function recognizeInvoice(record, scan = null) {
    record.recognitionStatus = 'recognizing';
    record.qrRawText = '';
    record.recognitionError = '';
    state.isRecognizing = true;

    const firstPage = Array.isArray(record.pages) ? record.pages[0] : null;
    const src = firstPage && firstPage.src != null ? String(firstPage.src) : '';
    try {
      const text = src && scan ? fromScan(scan) : await scanInvoiceQr(src);
      const parsed = parseInvoiceQrText(text);
      record.invoiceType = parsed.invoiceType;
      record.invoiceCode = parsed.invoiceCode;
      record.invoiceDate = parsed.invoiceDate;
      record.invoiceNumber = parsed.invoiceNumber;
      record.invoiceAmount = parsed.invoiceAmount;
      record.invoiceCheckCode = parsed.invoiceCheckCode;
      record.qrRawText = text;
      console.log(`[二维码识别成功] ${record.name}`, text);
    } catch (error) {
      Object.assign(record, INVOICE_FIELDS_EMPTY);
      record.recognitionError = failureText(error, RECOGNITION_FAILED);
      console.warn(`[二维码识别失败] ${record.name}`, engineText(error));
    }

    const recognised = record.invoiceDate !== '' || record.invoiceNumber !== '' || record.invoiceAmount !== null;
    record.recognitionStatus = recognised ? 'ready' : 'unrecognized';
    state.isRecognizing = state.files.some((item) => item.recognitionStatus === 'recognizing');
  }

  return { recognizeInvoice, scanInvoiceQr, cropScanRegion };
}
