// What a failure says to the user. The engines the page uses (the PDF renderer, the browser's image
// decoding and canvases, the QR decoders) fail with English texts; rows, notices and the errors
// they show carry one of the Chinese messages here instead, and the engine's own text goes only to
// the console line.
import { errorText } from '../workspace/utils.js';

export const PDF_ENCRYPTED = 'PDF 已加密，无法打开';
export const PDF_DAMAGED = 'PDF 文件已损坏，无法读取';
export const PAGE_TOO_LARGE = '页面尺寸过大，无法渲染';
export const PAGE_EMPTY = '页面尺寸为零，无法渲染';
// as the page's own image loading already says it
export const IMAGE_UNDECODABLE = '图片解码失败';
export const FILE_UNREADABLE = '无法读取该文件';

// The renderer's failures to open or read a document (its own error names).
const PDF_FAILURES = new Set([
  'InvalidPDFException', 'MissingPDFException', 'UnexpectedResponseException', 'UnknownErrorException', 'FormatError',
  'XRefParseException',
]);

const CHINESE = /[\u3400-\u9fff\uf900-\ufaff]/;

// In order: the first that matches names the failure.
const RULES = [
  [PDF_ENCRYPTED, (name, text) => name === 'PasswordException' || /password/i.test(text)],
  // A canvas or image of no pixels: "The size of "OffscreenCanvas" is zero.", "The source width is
  // 0.", "... with a width or height of 0." (a PDF that is empty says "its size is zero bytes").
  [PAGE_EMPTY, (name, text) => /\b(size|width|height)\b[^.]*\b(is|of) (zero|0)\b(?! bytes)/i.test(text)
    || /invalid canvas (size|dimensions)/i.test(text)],
  // More pixels than a canvas or a buffer can hold.
  [PAGE_TOO_LARGE, (name, text) => /out of memory|allocation failed|could not be allocated|invalid (typed )?array length/i.test(text)
    || /(canvas|image|bitmap)[^.]*(too (large|big)|exceeds?)/i.test(text)],
  [IMAGE_UNDECODABLE, (name, text) => /(could not|cannot|unable to) be decoded|(failed to|cannot|could not) decode|unsupported image|decoding (failed|error)/i.test(text)],
  [PDF_DAMAGED, (name, text) => PDF_FAILURES.has(name)
    || /invalid pdf|pdf header|xref|trailer|malformed|page dictionary|bad fcheck|unknown compression|corrupt/i.test(text)],
];

// The Chinese message for a failure: texts already Chinese stay as they are, engine failures get
// the message for their kind, and any other text gives `fallback`.
export function failureText(error, fallback = FILE_UNREADABLE) {
  const text = errorText(error);
  if (CHINESE.test(text)) return text;
  const name = error && typeof error === 'object' && typeof error.name === 'string' ? error.name : '';
  for (const [message, matches] of RULES) {
    if (matches(name, text)) return message;
  }
  return fallback;
}

// The engine's own words, for the console line beside the message shown.
export function engineText(error) {
  const text = errorText(error);
  const name = error && typeof error === 'object' && typeof error.name === 'string' ? error.name : '';
  return name && name !== 'Error' && !text.startsWith(name) ? `${name}: ${text}` : text;
}
