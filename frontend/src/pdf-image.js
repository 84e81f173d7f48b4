// Sheet PNGs as PDF image streams without decoding them to pixels: a PDF image with the PNG
// predictor reads PNG's filtered rows as they are. An 8-bit RGB or grey PNG's image data is such
// a stream already; an 8-bit RGBA PNG whose pixels are all opaque (every composed sheet: white
// paper) becomes one by inflating it, dropping the alpha byte of each pixel from its filtered
// rows and compressing again. Every PNG filter predicts each byte from the same channel of the pixel to
// the left and of the row above, so the remaining bytes still are valid filtered RGB rows.
// Anything else (transparency, other depths, interlacing) gives null and is left to jsPDF.
import { zlibDeflate } from './deflate.js';
import { zlibInflate } from './inflate.js';

const SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

export function readPng(bytes) {
  if (bytes.length < 33 || SIGNATURE.some((value, i) => bytes[i] !== value)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let header = null;
  const chunks = [];
  let size = 0;
  for (let at = 8; at + 12 <= bytes.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    const start = at + 8;
    if (start + length > bytes.length) return null;
    if (type === 'IHDR') {
      header = {
        width: view.getUint32(start),
        height: view.getUint32(start + 4),
        depth: bytes[start + 8],
        colorType: bytes[start + 9],
        interlace: bytes[start + 12],
      };
    } else if (type === 'IDAT') {
      chunks.push(bytes.subarray(start, start + length));
      size += length;
    } else if (type === 'IEND') {
      break;
    }
    at = start + length + 4;
  }
  if (!header || chunks.length === 0) return null;
  const data = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    data.set(chunk, offset);
    offset += chunk.length;
  }
  return { ...header, data };
}

// What an opaque pixel's filtered alpha byte reads, for each filter type, given that every
// pixel before it (to the left and above) is opaque too: [first row, first pixel; first row,
// later pixels; later rows, first pixel; later rows, later pixels].
const OPAQUE_ALPHA = [
  [255, 255, 255, 255], // None
  [255, 0, 255, 0], // Sub
  [255, 255, 0, 0], // Up
  [255, 128, 128, 0], // Average
  [255, 0, 0, 0], // Paeth
];

// Filtered RGBA rows (each with its filter byte) become filtered RGB rows in the same buffer,
// front to back (an RGB row is shorter, so nothing is overwritten before it is read). Answers
// the length of the RGB rows, or -1 when a pixel is not fully opaque.
export function opaqueRgbRowsInPlace(buffer, width, height) {
  const inStride = width * 4 + 1;
  const outStride = width * 3 + 1;
  for (let y = 0; y < height; y += 1) {
    let s = y * inStride;
    let d = y * outStride;
    const filter = buffer[s];
    if (filter > 4) return -1;
    const expected = OPAQUE_ALPHA[filter];
    if (buffer[s + 4] !== expected[y === 0 ? 0 : 2]) return -1;
    const later = expected[y === 0 ? 1 : 3];
    buffer[d] = filter;
    buffer[d + 1] = buffer[s + 1];
    buffer[d + 2] = buffer[s + 2];
    buffer[d + 3] = buffer[s + 3];
    s += 5;
    d += 4;
    let bad = 0;
    for (const stop = (y + 1) * inStride; s < stop; s += 4, d += 3) {
      buffer[d] = buffer[s];
      buffer[d + 1] = buffer[s + 1];
      buffer[d + 2] = buffer[s + 2];
      bad |= buffer[s + 3] ^ later;
    }
    if (bad !== 0) return -1;
  }
  return outStride * height;
}

export const rgbaRowsSize = (width, height) => (width * 4 + 1) * height;

// An image for the PDF writer from PNG bytes: { width, height, colors, data } where data is a
// zlib stream of PNG-filtered rows; null when the PNG is not one this can take. `buffer(size)`
// gives a byte array of at least that size to work in (callers reuse one).
export function pdfImageFromPng(bytes, { buffer = (size) => new Uint8Array(size) } = {}) {
  const png = readPng(bytes);
  if (!png || png.depth !== 8 || png.interlace !== 0 || png.width === 0 || png.height === 0) return null;
  const { width, height } = png;
  if (png.colorType === 2 || png.colorType === 0) {
    return { width, height, colors: png.colorType === 2 ? 3 : 1, data: png.data };
  }
  if (png.colorType !== 6) return null;
  const size = rgbaRowsSize(width, height);
  const work = buffer(size);
  if (zlibInflate(png.data, work.length > size ? work.subarray(0, size) : work) !== size) return null;
  const rgbSize = opaqueRgbRowsInPlace(work, width, height);
  if (rgbSize < 0) return null;
  return { width, height, colors: 3, data: zlibDeflate(work.subarray(0, rgbSize)) };
}

// Bytes as a binary string (one character per byte), as jsPDF keeps image streams.
export function binaryString(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return text;
}

// What jsPDF keeps for an image it has decoded and compressed itself, for one of the above.
export function pdfImageRecord(image, index, alias) {
  return {
    alias,
    index,
    data: typeof image.data === 'string' ? image.data : binaryString(image.data),
    filter: 'FlateDecode',
    decodeParameters: `/Predictor 15 /Colors ${image.colors} /BitsPerComponent 8 /Columns ${image.width}`,
    predictor: 15,
    width: image.width,
    height: image.height,
    bitsPerComponent: 8,
    colorSpace: image.colors === 1 ? 'DeviceGray' : 'DeviceRGB',
  };
}

const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

// Lets `doc` take prepared images: the returned function adds one like addImage with "PNG" and
// "FAST". Each needs an alias of its own (jsPDF would otherwise take two for one image).
export function acceptPreparedImages(doc) {
  const prepared = new WeakMap();
  const processPNG = doc.processPNG;
  doc.processPNG = function processPreparedPng(data, index, alias, ...rest) {
    const image = prepared.get(data);
    return image ? pdfImageRecord(image, index, alias) : processPNG.call(this, data, index, alias, ...rest);
  };
  return function addPreparedImage(image, x, y, width, height, alias) {
    // a stand-in that reads as PNG; the image itself is looked up by it
    const key = new Uint8Array(PNG_SIGNATURE);
    prepared.set(key, image);
    doc.addImage(key, 'PNG', x, y, width, height, alias, 'FAST');
  };
}

// The merged document of prepared sheet images, as bytes: A4 in millimetres, one page per
// sheet in its orientation, each image where `place` puts it. Written by a page worker, so that
// assembling tens of megabytes does not hold the page thread.
export function writePreparedPdf(JsPdf, pages) {
  const doc = new JsPdf({ orientation: pages[0].orientation, unit: 'mm', format: 'a4', compress: true });
  const addPrepared = acceptPreparedImages(doc);
  pages.forEach(({ orientation, place, image }, i) => {
    if (i > 0) doc.addPage('a4', orientation);
    addPrepared(image, place.x, place.y, place.width, place.height, `sheet-${i + 1}`);
  });
  return new Uint8Array(doc.output('arraybuffer'));
}
