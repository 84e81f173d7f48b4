// Sheet PNGs as PDF image streams without decoding them to pixels: a PDF image with the PNG
// predictor reads PNG's filtered rows as they are. An 8-bit RGB or grey PNG's image data is such
// a stream already; an 8-bit RGBA PNG whose pixels are all opaque (every composed sheet: white
// paper) becomes one by dropping the alpha byte of each pixel from its filtered rows and
// compressing again. Every PNG filter predicts each byte from the same channel of the pixel to
// the left and of the row above, so the remaining bytes still are valid filtered RGB rows.
// Anything else (transparency, other depths, interlacing) gives null and is left to jsPDF.
import { zlibDeflate } from './deflate.js';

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

// Filtered RGBA rows in, filtered RGB rows out, fed with the inflated image data in chunks of
// any size. `target` receives the rows (at least (3 × width + 1) × height bytes; callers reuse
// one). `push` answers false as soon as a pixel is not fully opaque.
export function opaqueRgbRows(width, height, target) {
  const inStride = width * 4 + 1;
  const outStride = width * 3 + 1;
  const row = new Uint8Array(inStride);
  let filled = 0;
  let y = 0;
  let ok = true;

  function takeRow() {
    const filter = row[0];
    if (filter > 4) return false;
    const expected = OPAQUE_ALPHA[filter];
    const later = expected[y === 0 ? 1 : 3];
    if (row[4] !== expected[y === 0 ? 0 : 2]) return false;
    let d = y * outStride;
    target[d++] = filter;
    target[d++] = row[1];
    target[d++] = row[2];
    target[d++] = row[3];
    let bad = 0;
    for (let s = 5; s < inStride; s += 4, d += 3) {
      target[d] = row[s];
      target[d + 1] = row[s + 1];
      target[d + 2] = row[s + 2];
      bad |= row[s + 3] ^ later;
    }
    return bad === 0;
  }

  return {
    push(chunk) {
      let at = 0;
      while (ok && at < chunk.length && y < height) {
        const take = Math.min(inStride - filled, chunk.length - at);
        row.set(chunk.subarray(at, at + take), filled);
        filled += take;
        at += take;
        if (filled === inStride) {
          ok = takeRow();
          filled = 0;
          y += 1;
        }
      }
      return ok;
    },
    // The rows, or null when the image was not opaque or its data ran short.
    finish() {
      return ok && y === height ? target.subarray(0, outStride * height) : null;
    },
  };
}

export const rgbRowsSize = (width, height) => (width * 3 + 1) * height;

// An image for the PDF writer from PNG bytes: { width, height, colors, data } where data is a
// zlib stream of PNG-filtered rows; null when the PNG is not one this can take.
// `inflate(data, push)` decompresses the zlib stream `data`, handing the output to `push` in
// chunks and stopping when it answers false; `buffer(size)` gives a byte array to reuse.
export async function pdfImageFromPng(bytes, { inflate, buffer = (size) => new Uint8Array(size) }) {
  const png = readPng(bytes);
  if (!png || png.depth !== 8 || png.interlace !== 0 || png.width === 0 || png.height === 0) return null;
  const { width, height } = png;
  if (png.colorType === 2 || png.colorType === 0) {
    return { width, height, colors: png.colorType === 2 ? 3 : 1, data: png.data };
  }
  if (png.colorType !== 6) return null;
  const rows = opaqueRgbRows(width, height, buffer(rgbRowsSize(width, height)));
  await inflate(png.data, (chunk) => rows.push(chunk));
  const filtered = rows.finish();
  if (!filtered) return null;
  return { width, height, colors: 3, data: zlibDeflate(filtered) };
}

// What jsPDF keeps for an image it has decoded and compressed itself, for one of the above.
export function pdfImageRecord(image, index, alias) {
  return {
    alias,
    index,
    data: image.data,
    filter: 'FlateDecode',
    decodeParameters: `/Predictor 15 /Colors ${image.colors} /BitsPerComponent 8 /Columns ${image.width}`,
    predictor: 15,
    width: image.width,
    height: image.height,
    bitsPerComponent: 8,
    colorSpace: image.colors === 1 ? 'DeviceGray' : 'DeviceRGB',
  };
}
