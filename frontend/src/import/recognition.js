// Invoice QR recognition: the QR code near the top-left corner of an invoice's first page carries
// "01,type,code,number,amount,date,check,..."; reading it fills the record's invoice fields.
//
// The payload rules are pure functions in qr-payload.js, the looks and decoders in qr-scan.js;
// this service turns what the import read (page-reading.js) into the record's fields.

import { engineText, failureText } from './failure-text.js';
import { parseInvoiceQrText } from './qr-payload.js';
import { NOT_FOUND } from './qr-scan.js';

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

  // `scan` is what the import read of the record's first page (page-reading.js). A record of data
  // alone takes its fields from its data; any other takes them from its QR code first and from the
  // data its file carries when the code cannot be read.
  async function recognizeInvoice(record, scan) {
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

    const recognised = record.invoiceDate !== '' || record.invoiceNumber !== '' || record.invoiceAmount !== null;
    record.recognitionStatus = recognised ? 'ready' : 'unrecognized';
    state.isRecognizing = state.files.some((item) => item.recognitionStatus === 'recognizing');
  }

  return { recognizeInvoice };
}
