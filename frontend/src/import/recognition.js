// Invoice QR recognition: the QR code near the top-left corner of an invoice's first page carries
// "01,type,code,number,amount,date,check,..."; reading it fills the record's invoice fields.
//
// The payload rules are pure functions in qr-payload.js, the looks and decoders in qr-scan.js;
// this service turns what the import read (page-reading.js) into the record's fields.

import { engineText, failureText } from './failure-text.js';
import { parseInvoiceQrText } from './qr-payload.js';
import { NOT_FOUND } from './qr-scan.js';
import { PRINTED_FIELDS_EMPTY, printedAmountMismatch } from './printed-fields.js';

const RECOGNITION_FAILED = '二维码识别失败';
const NO_INVOICE_DATA = '文件中没有发票数据';

export { normalizeInvoiceDate, parseInvoiceAmount, parseInvoiceQrText, scanRegionRect } from './qr-payload.js';

// A record's invoice fields before anything is read.
export const INVOICE_FIELDS_EMPTY = {
  invoiceType: '',
  invoiceCode: '',
  invoiceDate: '',
  invoiceNumber: '',
  invoiceAmount: null,
  invoiceCheckCode: '',
};

export function createRecognition(context) {
  const { state } = context;

  // What was read of the first page's QR code ({ text } or { error }); a file whose pages could not
  // be read has nothing to read from.
  function scannedText(record, scan) {
    if (!scan || !Array.isArray(record.pages) || record.pages.length === 0) throw new Error('缺少可识别的页面图像');
    if (scan.text) return scan.text;
    throw new Error(scan.error || NOT_FOUND);
  }

  // `scan` is what the import read of the record's first page (page-reading.js), `printed` what
  // that page prints (printed-fields.js). A record of data alone takes its fields from its data;
  // any other takes them from its QR code first and from the data its file carries when the code
  // cannot be read. The printed fields come from the page, and from the file's data where the page
  // gave none; the QR code stays the authority for type, number, date and its amount.
  async function recognizeInvoice(record, scan, printed = null) {
    record.recognitionStatus = 'recognizing';
    record.qrRawText = '';
    record.recognitionError = '';
    state.isRecognizing = true;

    try {
      if (record.ext === 'data') throw new Error(NO_INVOICE_DATA);
      const text = scannedText(record, scan);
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
      if (record.invoiceData) {
        Object.assign(record, record.invoiceData);
      } else {
        record.recognitionError = failureText(error, RECOGNITION_FAILED);
        console.warn(`[二维码识别失败] ${record.name}`, engineText(error));
      }
    }

    applyPrinted(record, printed);

    const recognised = record.invoiceDate !== '' || record.invoiceNumber !== '' || record.invoiceAmount !== null;
    record.recognitionStatus = recognised ? 'ready' : 'unrecognized';
    state.isRecognizing = state.files.some((item) => item.recognitionStatus === 'recognizing');
  }

  return { recognizeInvoice };
}

const AMOUNT_FIELDS = ['amountBeforeTax', 'taxAmount', 'totalWithTax'];
const TEXT_FIELDS = Object.keys(PRINTED_FIELDS_EMPTY).filter((field) => !AMOUNT_FIELDS.includes(field) && field !== 'amountMismatch');

// The record's printed fields: the page's, each text the page left empty from the file's data,
// the three amounts together from one source (the page's when it printed a total). A ticket's
// category follows its QR type.
export function applyPrinted(record, printed) {
  const page = printed ?? {};
  const data = record.invoiceData ?? {};
  Object.assign(record, PRINTED_FIELDS_EMPTY);
  for (const field of TEXT_FIELDS) record[field] = String(page[field] || data[field] || '');
  const amounts = typeof page.totalWithTax === 'number' ? page : data;
  for (const field of AMOUNT_FIELDS) record[field] = typeof amounts[field] === 'number' && Number.isFinite(amounts[field]) ? amounts[field] : null;
  if (record.invoiceType === '51') record.category = '火车票';
  else if (record.invoiceType === '61') record.category = '机票';
  record.amountMismatch = printedAmountMismatch(record);
}
