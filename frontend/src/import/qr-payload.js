// The invoice QR payload "01,type,code,number,amount,date,check,..." and the scan regions: pure
// functions (no DOM), shared by the page thread and the page workers and tested under Node.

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
