// Invoice QR recognition: the QR code near the top-left corner of an invoice's first page carries
// "01,type,code,number,amount,date,check,..."; reading it fills the record's invoice fields.
//
// The parsing functions at the top are pure (no DOM) so they can be tested in Node; the canvas work
// lives in cropScanRegion and in the service made by createRecognition.

import { errorText, loadImage } from './utils.js';

const EIGHT_DIGITS = /^[0-9]{8}$/;
// Optional sign, digits with an optional fraction (a bare leading or trailing point is fine),
// optional exponent. Thousands separators and currency signs do not match.
const DECIMAL_NUMBER = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;

export function normalizeInvoiceDate(value) {
  const text = String(value ?? '').trim();
  if (!text) {
    throw new Error('开票日期不能为空');
  }
  if (!EIGHT_DIGITS.test(text)) {
    // Anything already written another way (2024-01-05, 2024/01/05) is kept as the QR code gives it.
    return text;
  }
  const month = Number(text.slice(4, 6));
  const day = Number(text.slice(6, 8));
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    throw new Error('开票日期不是有效日期');
  }
  return `${text.slice(0, 4)}-${text.slice(4, 6)}-${text.slice(6, 8)}`;
}

export function parseInvoiceAmount(value) {
  const text = String(value ?? '').trim();
  if (!text || !DECIMAL_NUMBER.test(text)) {
    throw new Error('发票金额格式不正确');
  }
  const amount = Number(text);
  if (!Number.isFinite(amount)) {
    throw new Error('发票金额格式不正确');
  }
  return amount;
}

export function parseInvoiceQrText(text) {
  const raw = String(text ?? '');
  const pieces = raw.split(',').map((piece) => piece.trim());
  if (pieces.length < 6) {
    throw new Error('发票二维码字段数量不足');
  }
  // Checked in this order on purpose: an empty date is reported before an empty number.
  const invoiceDate = normalizeInvoiceDate(pieces[5]);
  const invoiceNumber = pieces[3];
  if (!invoiceNumber) {
    throw new Error('发票号码不能为空');
  }
  const invoiceAmount = parseInvoiceAmount(pieces[4]);
  return {
    invoiceType: pieces[1],
    invoiceCode: pieces[2],
    invoiceDate,
    invoiceNumber,
    invoiceAmount,
    invoiceCheckCode: pieces.length > 6 ? pieces[6] : '',
    qrRawText: raw,
  };
}

// Pixel rectangle of a scan region (fractions of the page) inside a width × height image.
export function scanRegionRect(width, height, region) {
  const x = Math.max(0, Math.floor(width * region.left));
  const y = Math.max(0, Math.floor(height * region.top));
  const w = Math.max(1, Math.min(width - x, Math.floor(width * region.width)));
  const h = Math.max(1, Math.min(height - y, Math.floor(height * region.height)));
  return { x, y, w, h };
}

function imageSize(image) {
  return {
    width: image.naturalWidth || image.width || 0,
    height: image.naturalHeight || image.height || 0,
  };
}

// Cuts a region out of a loaded image at full resolution onto white, so that transparent parts of a
// PNG read as white paper; returns the RGBA pixels for the decoder.
export function cropScanRegion(image, region) {
  const { width, height } = imageSize(image);
  const { x, y, w, h } = scanRegionRect(width, height, region);
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) {
    throw new Error('无法创建识别画布');
  }
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, w, h);
  ctx.drawImage(image, x, y, w, h, 0, 0, w, h);
  const pixels = ctx.getImageData(0, 0, w, h);
  // Give the canvas memory back at once; a page image region can be tens of megabytes.
  canvas.width = 0;
  canvas.height = 0;
  return { data: pixels.data, width: w, height: h };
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
    const decode = deps.getQrScanner();
    const image = await loadImage(src);
    for (const region of constants.QR_SCAN_REGIONS) {
      const { data, width, height } = cropScanRegion(image, region);
      const result = decode(data, width, height);
      if (result && result.data) {
        return result.data;
      }
    }
    throw new Error('未识别到发票二维码');
  }

  // What a page worker read of the first page's QR code while rendering it ({ text } or
  // { error }), the same as scanning its image would give.
  function fromScan(scan) {
    if (scan.text) return scan.text;
    throw new Error(scan.error || '未识别到发票二维码');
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
      record.recognitionError = errorText(error);
      console.warn(`[二维码识别失败] ${record.name}`, record.recognitionError);
    }

    const recognised = record.invoiceDate !== '' || record.invoiceNumber !== '' || record.invoiceAmount !== null;
    record.recognitionStatus = recognised ? 'ready' : 'unrecognized';
    state.isRecognizing = state.files.some((item) => item.recognitionStatus === 'recognizing');
  }

  return { recognizeInvoice, scanInvoiceQr, cropScanRegion };
}
