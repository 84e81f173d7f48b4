// Sheet PNGs handed to the merged PDF as finished image streams: the compressor, the PNG rows
// turned into PDF image rows without decoding, and jsPDF storing them as they are. Everything is
// read back with an independent decoder (Node's zlib and a PNG-predictor decoder written here).
import zlib from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { createCanvas } from '@napi-rs/canvas';
import { jsPDF } from 'jspdf';
import { huffmanLengths, zlibDeflate } from '../../frontend/src/deflate.js';
import { zlibInflate } from '../../frontend/src/inflate.js';
import { pdfImageFromPng, readPng } from '../../frontend/src/pdf-image.js';
import { PART_BYTES, acceptPreparedImages, saveInParts } from '../../frontend/src/pdf-sheets.js';


// A PNG written here with a chosen filter type for each row.
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'latin1'), data])), 0);
  return Buffer.concat([head, data, crc]);
}
const paeth = (a, b, c) => {
  const p = a + b - c;
  const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
};
function filterRow(type, row, above, bpp) {
  const out = Buffer.alloc(row.length + 1);
  out[0] = type;
  for (let i = 0; i < row.length; i += 1) {
    const a = i >= bpp ? row[i - bpp] : 0;
    const b = above ? above[i] : 0;
    const c = above && i >= bpp ? above[i - bpp] : 0;
    const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][type];
    out[i + 1] = (row[i] - predictor) & 255;
  }
  return out;
}
function encodePng(width, height, pixels, { channels = 4, filters = [0, 1, 2, 3, 4], depth = 8, interlace = 0 } = {}) {
  const colorType = { 1: 0, 3: 2, 4: 6 }[channels];
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  Object.assign(ihdr, { 8: depth, 9: colorType, 12: interlace });
  const stride = width * channels;
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = pixels.subarray(y * stride, (y + 1) * stride);
    const above = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : null;
    rows.push(filterRow(filters[y % filters.length], row, above, channels));
  }
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return new Uint8Array(Buffer.concat([signature, chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]));
}

// Pixels of a PDF image stream with the PNG predictor (what a PDF reader does).
function unpredict(stream, width, height, colors) {
  const raw = zlib.inflateSync(Buffer.from(stream));
  const stride = width * colors;
  const out = new Uint8Array(stride * height);
  for (let y = 0; y < height; y += 1) {
    const type = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i += 1) {
      const a = i >= colors ? out[y * stride + i - colors] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= colors ? out[(y - 1) * stride + i - colors] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][type];
      out[y * stride + i] = (raw[y * (stride + 1) + 1 + i] + predictor) & 255;
    }
  }
  return out;
}

const rgbOf = (rgba) => rgba.filter((_, i) => i % 4 !== 3);

// Opaque RGBA pixels with some structure: white paper, blocks and noise.
function opaquePixels(width, height, seed = 1) {
  const pixels = new Uint8Array(width * height * 4).fill(255);
  let state = seed;
  const random = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state >>> 24;
  };
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const i = (y * width + x) * 4;
      if ((x >> 3) % 3 === 1 && (y >> 2) % 2 === 0) [pixels[i], pixels[i + 1], pixels[i + 2]] = [30, 60, 200];
      if (random() < 40) [pixels[i], pixels[i + 1], pixels[i + 2]] = [random(), random(), random()];
    }
  }
  return pixels;
}

describe('the compressor', () => {
  const noise = new Uint8Array(200_000).map((_, i) => (Math.imul(i, 2654435761) >>> 13) & 255);
  const sparse = new Uint8Array(300_000).map((_, i) => ((i * 7919) % 97 === 0 ? (i % 5) + 1 : 0));
  const text = new Uint8Array(Buffer.from('发票 invoice 0123456789 '.repeat(20_000)));
  it.each([
    ['nothing', new Uint8Array(0)],
    ['one byte', new Uint8Array([7])],
    ['a megabyte of zeros (runs over many blocks)', new Uint8Array(1 << 20)],
    ['noise', noise],
    ['sparse values in zeros', sparse],
    ['repeated text', text],
  ])('%s inflates back to the input', (_, input) => {
    const packed = zlibDeflate(input);
    expect(Buffer.compare(zlib.inflateSync(Buffer.from(packed)), Buffer.from(input))).toBe(0);
    if (input.length > 100_000 && input !== noise) expect(packed.length).toBeLessThan(input.length / 4);
  });

  it('builds complete codes within the length limit, also for very skewed counts', () => {
    const fibonacci = [1, 1];
    while (fibonacci.length < 30) fibonacci.push(fibonacci.at(-1) + fibonacci.at(-2));
    for (const [freqs, limit] of [[fibonacci, 15], [fibonacci.slice(0, 19), 7], [[0, 0, 5, 0], 15], [[0, 0, 0], 15]]) {
      const lengths = huffmanLengths(freqs, limit);
      expect(Math.max(...lengths)).toBeLessThanOrEqual(limit);
      const kraft = Array.from(lengths).reduce((sum, len) => sum + (len ? 2 ** -len : 0), 0);
      expect(kraft).toBe(1);
      freqs.forEach((f, i) => { if (f > 0) expect(lengths[i]).toBeGreaterThan(0); });
    }
  });
});

describe('the decompressor', () => {
  const input = Buffer.from(Array.from({ length: 300_000 }, (_, i) => ((i * 7919) % 97 === 0 ? i % 13 : 0)));
  it.each([
    ['stored blocks', { level: 0 }],
    ['fixed codes', { level: 6, strategy: zlib.constants.Z_FIXED }],
    ['dynamic codes, fast', { level: 1 }],
    ['dynamic codes, best', { level: 9 }],
    ['runs only', { level: 3, strategy: zlib.constants.Z_RLE }],
  ])('reads %s', (_, options) => {
    const out = new Uint8Array(input.length);
    expect(zlibInflate(zlib.deflateSync(input, options), out)).toBe(input.length);
    expect(Buffer.compare(Buffer.from(out), input)).toBe(0);
  });

  it('refuses a damaged stream and output that does not fit', () => {
    const packed = zlib.deflateSync(input);
    const damaged = Uint8Array.from(packed);
    damaged[40] ^= 0x5a;
    damaged[41] ^= 0xa5;
    expect(() => zlibInflate(damaged, new Uint8Array(input.length))).toThrow();
    expect(() => zlibInflate(packed, new Uint8Array(input.length - 1))).toThrow();
    expect(() => zlibInflate(new Uint8Array([1, 2, 3, 4, 5, 6]), new Uint8Array(10))).toThrow();
  });
});

describe('PNG rows to PDF image rows', () => {
  it.each([
    ['each filter type in turn', [0, 1, 2, 3, 4]],
    ['"Sub" on every row (the engine\'s encoder)', [1]],
    ['"Paeth" then "Average"', [4, 3]],
  ])('an opaque RGBA PNG, %s: the same RGB pixels', async (_, filters) => {
    const [width, height] = [61, 23];
    const pixels = opaquePixels(width, height);
    const image = pdfImageFromPng(encodePng(width, height, pixels, { filters }));
    expect(image).toMatchObject({ width, height, colors: 3 });
    expect(Buffer.compare(Buffer.from(unpredict(image.data, width, height, 3)), Buffer.from(rgbOf(pixels)))).toBe(0);
  });

  it('a PNG from a real encoder (Skia), of a sheet-like canvas', async () => {
    const canvas = createCanvas(400, 300);
    const context = canvas.getContext('2d');
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, 400, 300);
    context.fillStyle = '#1e3cc8';
    context.font = '40px sans-serif';
    context.fillText('发票 1234', 20, 100);
    context.strokeStyle = '#d0d5dd';
    context.lineWidth = 6;
    context.beginPath();
    context.moveTo(10, 150);
    context.lineTo(390, 150);
    context.stroke();
    const pixels = context.getImageData(0, 0, 400, 300).data;
    const image = pdfImageFromPng(new Uint8Array(canvas.toBuffer('image/png')));
    expect(image).not.toBeNull();
    expect(Buffer.compare(Buffer.from(unpredict(image.data, 400, 300, image.colors)), Buffer.from(image.colors === 3 ? rgbOf(pixels) : pixels))).toBe(0);
  });

  it('RGB and grey PNGs pass through as they are', async () => {
    const rgb = new Uint8Array(12 * 5 * 3).map((_, i) => i % 251);
    const png = encodePng(12, 5, rgb, { channels: 3 });
    const image = pdfImageFromPng(png);
    expect(image).toMatchObject({ width: 12, height: 5, colors: 3 });
    expect(Buffer.compare(Buffer.from(image.data), Buffer.from(readPng(png).data))).toBe(0);
    const grey = pdfImageFromPng(encodePng(9, 4, new Uint8Array(36).fill(128), { channels: 1 }));
    expect(grey).toMatchObject({ colors: 1 });
  });

  it.each([
    ['one translucent pixel', () => {
      const pixels = opaquePixels(20, 10);
      pixels[(7 * 20 + 13) * 4 + 3] = 254;
      return encodePng(20, 10, pixels);
    }],
    ['a transparent first pixel', () => {
      const pixels = opaquePixels(20, 10);
      pixels[3] = 0;
      return encodePng(20, 10, pixels, { filters: [1] });
    }],
    ['16 bits per sample', () => encodePng(4, 4, new Uint8Array(64).fill(255), { depth: 16 })],
    ['interlaced', () => encodePng(4, 4, new Uint8Array(64).fill(255), { interlace: 1 })],
    ['not a PNG', () => new Uint8Array(100).fill(1)],
  ])('%s: left to the PDF writer', async (_, make) => {
    expect(pdfImageFromPng(make())).toBeNull();
  });
});

describe('jsPDF with prepared images', () => {
  // Image XObjects of an uncompressed PDF: dictionary text and stream bytes.
  function imagesOf(pdf) {
    const text = Buffer.from(pdf).toString('latin1');
    const found = [];
    for (let at = text.indexOf('/Subtype /Image'); at >= 0; at = text.indexOf('/Subtype /Image', at + 1)) {
      const begin = text.lastIndexOf(' obj', at);
      const end = text.indexOf('stream\n', at);
      const dict = text.slice(begin, end);
      const length = Number(/\/Length (\d+)/.exec(dict)[1]);
      found.push({ dict, data: Buffer.from(text.slice(end + 7, end + 7 + length), 'latin1') });
    }
    return found;
  }

  it('stores each prepared stream as it is, one image per page, distinct even when alike', async () => {
    const [width, height] = [30, 42];
    const top = opaquePixels(width, height / 2, 3);
    const sheets = [5, 6].map((seed) => {
      const pixels = new Uint8Array(width * height * 4);
      pixels.set(top, 0); // same upper half
      pixels.set(opaquePixels(width, height / 2, seed), top.length);
      return pixels;
    });
    const prepared = await Promise.all(sheets.map((pixels) => pdfImageFromPng(encodePng(width, height, pixels, { filters: [1] }))));
    const doc = new jsPDF({ orientation: 'portrait', unit: 'mm', format: 'a4', compress: true });
    const add = acceptPreparedImages(doc);
    prepared.forEach((image, i) => {
      if (i > 0) doc.addPage('a4', 'portrait');
      add({ ...image, data: Buffer.from(image.data).toString('latin1') }, 0, 0, 210, 297, `sheet-${i + 1}`);
    });
    const images = imagesOf(new Uint8Array(doc.output('arraybuffer')));
    expect(images).toHaveLength(2);
    images.forEach((image, i) => {
      expect(image.dict).toMatch(/\/Width 30\b/);
      expect(image.dict).toMatch(/\/ColorSpace \/DeviceRGB/);
      expect(image.dict).toMatch(/\/Filter \/FlateDecode/);
      expect(image.dict).toMatch(/\/DecodeParms <<\/Predictor 15 \/Colors 3 \/BitsPerComponent 8 \/Columns 30>>/);
      expect(Buffer.compare(Buffer.from(unpredict(image.data, width, height, 3)), Buffer.from(rgbOf(sheets[i])))).toBe(0);
    });
  });
});

describe('a document sent to the host in parts', () => {
  // The host's side: parts kept by file and index, answered after a varying delay so that calls
  // finish out of order.
  function fakeHost({ failAt = -1 } = {}) {
    const files = {};
    const calls = [];
    let inFlight = 0;
    let mostInFlight = 0;
    const later = (n) => new Promise((resolve) => setTimeout(resolve, n));
    return {
      files,
      calls,
      mostInFlight: () => mostInFlight,
      async AppendGeneratedFilePart(id, index, part) {
        calls.push(['part', index]);
        inFlight += 1;
        mostInFlight = Math.max(mostInFlight, inFlight);
        await later((Number(index) * 7) % 5);
        inFlight -= 1;
        if (Number(index) === failAt) throw new Error('待保存的文件过大');
        (files[id] ||= { parts: [] }).parts[Number(index)] = Buffer.from(part, 'base64');
      },
      async SaveGeneratedFileParts(id, name, kind) {
        calls.push(['save', name, kind]);
        files[id].saved = { bytes: Buffer.concat(files[id].parts), name, kind };
      },
      async DiscardGeneratedFileParts(id) {
        calls.push(['discard']);
        delete files[id];
      },
    };
  }
  const document = (size) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 131 + (i >> 9)) & 255));

  it.each([
    [1, 'string'], [PART_BYTES, 'bytes'], [PART_BYTES + 1, 'string'], [5 * PART_BYTES + 2, 'string'], [5 * PART_BYTES + 2, 'bytes'],
  ])('%i bytes as %s arrive whole and in order', async (size, form) => {
    const host = fakeHost();
    const bytes = document(size);
    await saveInParts(host, form === 'string' ? bytes.toString('latin1') : new Uint8Array(bytes), 'a.pdf', 'pdf');
    const [file] = Object.values(host.files);
    expect(Buffer.compare(file.saved.bytes, bytes)).toBe(0);
    expect([file.saved.name, file.saved.kind]).toEqual(['a.pdf', 'pdf']);
    expect(host.calls.at(-1)).toEqual(['save', 'a.pdf', 'pdf']);
    expect(host.mostInFlight()).toBeLessThanOrEqual(4);
  });

  it('a refused part stops the sending, the parts are discarded and the error is the host\'s', async () => {
    const host = fakeHost({ failAt: 2 });
    await expect(saveInParts(host, document(9 * PART_BYTES).toString('latin1'), 'a.pdf', 'pdf')).rejects.toThrow('待保存的文件过大');
    expect(host.calls.filter(([kind]) => kind === 'save')).toEqual([]);
    expect(host.calls.at(-1)).toEqual(['discard']);
    expect(host.calls.filter(([kind]) => kind === 'part').length).toBeLessThan(9);
    expect(host.files).toEqual({});
  });
});
