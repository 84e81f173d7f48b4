// What the user reads when an engine fails: the failures as the PDF renderer, the browser's
// canvases and image decoding and the QR decoder give them, each to its Chinese message; Chinese
// texts as they are; anything else to the caller's fallback.
import { describe, expect, test } from 'vitest';
import {
  FILE_UNREADABLE, IMAGE_UNDECODABLE, PAGE_EMPTY, PAGE_TOO_LARGE, PDF_DAMAGED, PDF_ENCRYPTED, engineText, failureText,
} from '../../frontend/src/import/failure-text.js';

const named = (name, message) => Object.assign(new Error(message), { name });
const dom = (name, message) => new DOMException(message, name);

describe('engine failures in Chinese', () => {
  test.each([
    // the PDF renderer (its exceptions keep their names, also when they come back from a page worker)
    ['no password', named('PasswordException', 'No password given'), PDF_ENCRYPTED],
    ['a wrong password', named('PasswordException', 'Incorrect Password'), PDF_ENCRYPTED],
    ['not a PDF', named('InvalidPDFException', 'Invalid PDF structure.'), PDF_DAMAGED],
    ['an empty PDF', named('InvalidPDFException', 'The PDF file is empty, i.e. its size is zero bytes.'), PDF_DAMAGED],
    ['a missing PDF', named('MissingPDFException', 'Missing PDF "a.pdf".'), PDF_DAMAGED],
    ['a failed read', named('UnexpectedResponseException', 'Unexpected server response (0) while retrieving PDF "a.pdf".'), PDF_DAMAGED],
    ['a broken page tree', named('UnknownErrorException', 'Page dictionary kid reference points to wrong type of object.'), PDF_DAMAGED],
    ['a broken cross-reference table', new Error('Invalid XRef table: could not find trailer dictionary'), PDF_DAMAGED],
    ['an unnamed renderer error', new Error('Invalid PDF structure.'), PDF_DAMAGED],
    // canvases with no pixels, or more than the browser can hold
    ['a zero canvas to PNG', dom('IndexSizeError', 'Failed to execute \'convertToBlob\' on \'OffscreenCanvas\': The size of "OffscreenCanvas" is zero.'), PAGE_EMPTY],
    ['a zero canvas drawn', dom('InvalidStateError', 'Failed to execute \'drawImage\' on \'OffscreenCanvasRenderingContext2D\': The image argument is an OffscreenCanvas element with a width or height of 0.'), PAGE_EMPTY],
    ['a zero bitmap', dom('InvalidStateError', 'Failed to execute \'createImageBitmap\' on \'Window\': The source image width is 0.'), PAGE_EMPTY],
    ['zero pixels read', dom('IndexSizeError', 'Failed to execute \'getImageData\' on \'OffscreenCanvasRenderingContext2D\': The source width is 0.'), PAGE_EMPTY],
    ['the renderer\'s canvas of no size', new Error('Invalid canvas size'), PAGE_EMPTY],
    ['pixels of a huge canvas', new RangeError('Failed to execute \'getImageData\' on \'OffscreenCanvasRenderingContext2D\': Out of memory at ImageData creation.'), PAGE_TOO_LARGE],
    ['a huge buffer', new RangeError('Array buffer allocation failed'), PAGE_TOO_LARGE],
    ['a huge typed array', new RangeError('Invalid typed array length: 7464960000'), PAGE_TOO_LARGE],
    ['a huge bitmap', dom('InvalidStateError', 'The ImageBitmap could not be allocated.'), PAGE_TOO_LARGE],
    // image decoding
    ['a bitmap of bad bytes', dom('InvalidStateError', 'The source image could not be decoded.'), IMAGE_UNDECODABLE],
    ['an image element of bad bytes', dom('EncodingError', 'The source image cannot be decoded.'), IMAGE_UNDECODABLE],
    // anything else in English
    ['the QR decoder aborted', Object.assign(new Error('memory access out of bounds'), { name: 'RuntimeError' }), FILE_UNREADABLE],
    ['bad base64', dom('InvalidCharacterError', 'Failed to execute \'atob\' on \'Window\': The string to be decoded is not correctly encoded.'), FILE_UNREADABLE],
    ['a programming error', new TypeError('Cannot read properties of undefined (reading \'pages\')'), FILE_UNREADABLE],
    ['a thrown string', 'worker failed', FILE_UNREADABLE],
    ['nothing', undefined, FILE_UNREADABLE],
    ['an empty message', new Error(''), FILE_UNREADABLE],
  ])('%s', (_, error, message) => {
    expect(failureText(error)).toBe(message);
  });

  test.each([
    ['文件处理超时'],
    ['读取文件信息失败: /home/用户/发票/a.pdf (No such file or directory)'],
    ['源文件已更改，请重新导入：a.pdf'],
    [' 打开保存对话框失败: no display'],
  ])('a Chinese text stays as it is: %s', (text) => {
    expect(failureText(new Error(text))).toBe(text);
    expect(failureText(text, '打印失败')).toBe(text);
  });

  test('an unknown English text gives the caller\'s own fallback; a known failure still its message', () => {
    expect(failureText(new TypeError('xlsx: unsupported cell'), '表格导出失败')).toBe('表格导出失败');
    expect(failureText(named('PasswordException', 'No password given'), '打印失败')).toBe(PDF_ENCRYPTED);
  });

  test('the console line keeps the engine\'s name and words', () => {
    expect(engineText(named('PasswordException', 'No password given'))).toBe('PasswordException: No password given');
    expect(engineText(new Error('Invalid PDF structure.'))).toBe('Invalid PDF structure.');
    expect(engineText('worker failed')).toBe('worker failed');
  });
});
