// A zlib (RFC 1950 / 1951) decompressor that writes into a buffer the caller reuses: the sheet
// images are inflated one after the other into the same 70 MB, which the engine's own
// decompression stream would hand out as a thousand fresh chunks for every sheet.

const LENGTH_BASE = new Uint16Array([3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258]);
const LENGTH_EXTRA = new Uint8Array([0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0]);
const DIST_BASE = new Uint16Array([1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]);
const DIST_EXTRA = new Uint8Array([0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13]);
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

const corrupt = () => new Error('图像数据损坏');

// A decoding table indexed by the next `bits` input bits (least significant first): each entry
// is symbol << 4 | code length, 0 where no code matches.
function decodingTable(lengths) {
  let bits = 0;
  const counts = new Uint16Array(16);
  for (const len of lengths) {
    if (len > bits) bits = len;
    if (len) counts[len] += 1;
  }
  if (bits === 0) return { table: new Uint16Array(1), bits: 1 };
  const next = new Uint16Array(16);
  for (let len = 1, code = 0; len < 16; len += 1) {
    code = (code + counts[len - 1]) << 1;
    next[len] = code;
  }
  const size = 1 << bits;
  const table = new Uint16Array(size);
  for (let symbol = 0; symbol < lengths.length; symbol += 1) {
    const len = lengths[symbol];
    if (!len) continue;
    let code = next[len]++;
    let reversed = 0;
    for (let i = 0; i < len; i += 1) {
      reversed = (reversed << 1) | (code & 1);
      code >>= 1;
    }
    for (let at = reversed; at < size; at += 1 << len) table[at] = (symbol << 4) | len;
  }
  return { table, bits };
}

const FIXED_LITERALS = decodingTable(Uint8Array.from({ length: 288 }, (_, s) => (s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8)));
const FIXED_DISTANCES = decodingTable(new Uint8Array(30).fill(5));

// Inflates the zlib stream `data` into `out`; returns the number of bytes written. Fails when
// the stream is damaged or does not fit.
export function zlibInflate(data, out) {
  if (data.length < 6 || (data[0] & 15) !== 8 || ((data[0] << 8) | data[1]) % 31 !== 0 || data[1] & 32) throw corrupt();
  // four zero bytes past the end, so that bit reads never leave the array
  const input = new Uint8Array(data.length + 4);
  input.set(data);
  const end = data.length * 8;
  let pos = 16;
  let o = 0;
  const peek = () => (input[pos >>> 3] | (input[(pos >>> 3) + 1] << 8) | (input[(pos >>> 3) + 2] << 16)) >>> (pos & 7);
  const take = (n) => {
    const value = peek() & ((1 << n) - 1);
    pos += n;
    return value;
  };

  let last = 0;
  while (!last) {
    if (pos > end) throw corrupt();
    last = take(1);
    const type = take(2);
    if (type === 0) {
      pos = (pos + 7) & ~7;
      const at = pos >>> 3;
      const len = input[at] | (input[at + 1] << 8);
      if ((len ^ (input[at + 2] | (input[at + 3] << 8))) !== 0xffff || at + 4 + len > data.length || o + len > out.length) throw corrupt();
      out.set(input.subarray(at + 4, at + 4 + len), o);
      o += len;
      pos = (at + 4 + len) * 8;
      continue;
    }
    let literals;
    let distances;
    if (type === 1) {
      literals = FIXED_LITERALS;
      distances = FIXED_DISTANCES;
    } else if (type === 2) {
      const hlit = take(5) + 257;
      const hdist = take(5) + 1;
      const hclen = take(4) + 4;
      const codeLengths = new Uint8Array(19);
      for (let i = 0; i < hclen; i += 1) codeLengths[CODE_LENGTH_ORDER[i]] = take(3);
      const lengthCodes = decodingTable(codeLengths);
      const lengths = new Uint8Array(hlit + hdist);
      for (let i = 0; i < lengths.length;) {
        const entry = lengthCodes.table[peek() & ((1 << lengthCodes.bits) - 1)];
        if (!entry) throw corrupt();
        pos += entry & 15;
        const symbol = entry >>> 4;
        if (symbol < 16) {
          lengths[i++] = symbol;
        } else {
          let repeat;
          let value = 0;
          if (symbol === 16) {
            if (i === 0) throw corrupt();
            value = lengths[i - 1];
            repeat = 3 + take(2);
          } else if (symbol === 17) {
            repeat = 3 + take(3);
          } else {
            repeat = 11 + take(7);
          }
          if (i + repeat > lengths.length) throw corrupt();
          lengths.fill(value, i, i + repeat);
          i += repeat;
        }
      }
      literals = decodingTable(lengths.subarray(0, hlit));
      distances = decodingTable(lengths.subarray(hlit));
    } else {
      throw corrupt();
    }

    const litTable = literals.table;
    const litMask = (1 << literals.bits) - 1;
    const distTable = distances.table;
    const distMask = (1 << distances.bits) - 1;
    for (;;) {
      if (pos > end) throw corrupt();
      const entry = litTable[peek() & litMask];
      if (!entry) throw corrupt();
      pos += entry & 15;
      const symbol = entry >>> 4;
      if (symbol < 256) {
        if (o >= out.length) throw corrupt();
        out[o++] = symbol;
        continue;
      }
      if (symbol === 256) break;
      const li = symbol - 257;
      if (li >= 29) throw corrupt();
      const length = LENGTH_BASE[li] + take(LENGTH_EXTRA[li]);
      const dentry = distTable[peek() & distMask];
      if (!dentry) throw corrupt();
      pos += dentry & 15;
      const di = dentry >>> 4;
      if (di >= 30) throw corrupt();
      const distance = DIST_BASE[di] + take(DIST_EXTRA[di]);
      if (distance > o || o + length > out.length) throw corrupt();
      if (distance >= length && length > 32) {
        out.copyWithin(o, o - distance, o - distance + length);
        o += length;
      } else {
        for (let k = 0; k < length; k += 1, o += 1) out[o] = out[o - distance];
      }
    }
  }
  return o;
}
