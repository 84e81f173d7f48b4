// A fast zlib (RFC 1950 / 1951) compressor for filtered image rows: greedy LZ77 over short hash
// chains, dynamic Huffman blocks. Image rows of white paper filter to long runs of zeros; a long
// match leaves only its last few positions in the chains, which is where the next match starts.

const WINDOW = 32768;
const MIN_MATCH = 3;
const MAX_MATCH = 258;
const HASH_BITS = 16;
const CHAIN = 4; // candidates tried per position
const INSERT_ALL_UP_TO = 16; // matches up to this length put every position in the chains
const INSERT_TAIL = 4; // longer ones only their last positions
const BLOCK_SYMBOLS = 16384; // smaller blocks follow the content's changing statistics
const MATCH_FLAG = 1 << 24;

// Length symbols 257..285: base lengths and extra bits.
const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

// length (3..258) → index into LENGTH_BASE; distance - 1 → distance code, via two tables as zlib does.
const LENGTH_INDEX = new Uint8Array(MAX_MATCH + 1);
for (let i = 0; i < LENGTH_BASE.length; i += 1) {
  const end = i + 1 < LENGTH_BASE.length ? LENGTH_BASE[i + 1] : MAX_MATCH + 1;
  for (let len = LENGTH_BASE[i]; len < end; len += 1) LENGTH_INDEX[len] = i;
}
LENGTH_INDEX[MAX_MATCH] = 28;
const DIST_CODE = new Uint8Array(512);
for (let code = 0; code < 30; code += 1) {
  const start = DIST_BASE[code] - 1;
  const end = start + (1 << DIST_EXTRA[code]);
  for (let d = start; d < end; d += 1) {
    if (d < 256) DIST_CODE[d] = code;
    else DIST_CODE[256 + (d >> 7)] = code;
  }
}
const distCode = (d) => (d < 256 ? DIST_CODE[d] : DIST_CODE[256 + (d >> 7)]);

function reverseBits(value, length) {
  let result = 0;
  for (let i = 0; i < length; i += 1) {
    result = (result << 1) | (value & 1);
    value >>>= 1;
  }
  return result;
}

// Huffman code lengths for `freqs`, none longer than `limit`; always a complete code over at
// least two symbols (deflate decoders reject incomplete ones). Over-long codes are avoided by
// flattening the frequencies and building again.
export function huffmanLengths(freqs, limit) {
  const n = freqs.length;
  const lengths = new Uint8Array(n);
  let weights = Array.from(freqs);
  let used = [];
  for (let i = 0; i < n; i += 1) if (weights[i] > 0) used.push(i);
  if (used.length === 0) used = [0, 1];
  else if (used.length === 1) used.push(used[0] === 0 ? 1 : 0);
  for (const s of used) if (weights[s] === 0) weights[s] = 1;
  for (;;) {
    // two-queue Huffman: leaves sorted by weight, internal nodes made in non-decreasing order
    const leaves = used.slice().sort((a, b) => weights[a] - weights[b] || a - b);
    const count = leaves.length;
    const nodeWeight = new Float64Array(2 * count);
    const parent = new Int32Array(2 * count).fill(-1);
    for (let i = 0; i < count; i += 1) nodeWeight[i] = weights[leaves[i]];
    let leaf = 0;
    let inner = count;
    let made = count;
    const take = () => {
      if (leaf < count && (inner >= made || nodeWeight[leaf] <= nodeWeight[inner])) return leaf++;
      return inner++;
    };
    while (made < 2 * count - 1) {
      const a = take();
      const b = take();
      nodeWeight[made] = nodeWeight[a] + nodeWeight[b];
      parent[a] = made;
      parent[b] = made;
      made += 1;
    }
    const depth = new Uint8Array(2 * count);
    let longest = 0;
    for (let node = 2 * count - 3; node >= 0; node -= 1) {
      depth[node] = depth[parent[node]] + 1;
    }
    for (let i = 0; i < count; i += 1) longest = Math.max(longest, depth[i]);
    if (longest <= limit) {
      for (let i = 0; i < count; i += 1) lengths[leaves[i]] = depth[i];
      return lengths;
    }
    weights = weights.map((w) => (w > 0 ? (w >> 1) | 1 : 0));
  }
}

// Canonical codes for the lengths, bit-reversed for an LSB-first writer.
function canonicalCodes(lengths) {
  const counts = new Uint16Array(16);
  for (const len of lengths) if (len) counts[len] += 1;
  const next = new Uint16Array(16);
  let code = 0;
  for (let bits = 1; bits < 16; bits += 1) {
    code = (code + counts[bits - 1]) << 1;
    next[bits] = code;
  }
  const codes = new Uint16Array(lengths.length);
  for (let s = 0; s < lengths.length; s += 1) {
    const len = lengths[s];
    if (len) codes[s] = reverseBits(next[len]++, len);
  }
  return codes;
}

class BitWriter {
  constructor(capacity) {
    this.out = new Uint8Array(Math.max(1024, capacity));
    this.pos = 0;
    this.bits = 0;
    this.count = 0;
  }

  ensure(extra) {
    if (this.pos + extra <= this.out.length) return;
    const grown = new Uint8Array(Math.max(this.out.length * 2, this.pos + extra));
    grown.set(this.out.subarray(0, this.pos));
    this.out = grown;
  }

  // value < 2^length, length <= 16
  put(value, length) {
    this.bits |= value << this.count;
    this.count += length;
    while (this.count >= 8) {
      this.out[this.pos++] = this.bits & 255;
      this.bits >>>= 8;
      this.count -= 8;
    }
  }

  align() {
    if (this.count > 0) {
      this.out[this.pos++] = this.bits & 255;
      this.bits = 0;
      this.count = 0;
    }
  }

  byte(value) {
    this.out[this.pos++] = value;
  }
}

// Run-length form of the code lengths with the symbols 16 (repeat previous 3-6), 17 (zeros
// 3-10) and 18 (zeros 11-138); entries are symbol | extra << 5.
function runLengths(lengths) {
  const items = [];
  let i = 0;
  while (i < lengths.length) {
    const value = lengths[i];
    let run = 1;
    while (i + run < lengths.length && lengths[i + run] === value) run += 1;
    if (value === 0) {
      let left = run;
      while (left >= 11) {
        const take = Math.min(138, left);
        items.push(18 | ((take - 11) << 5));
        left -= take;
      }
      if (left >= 3) {
        items.push(17 | ((left - 3) << 5));
        left = 0;
      }
      while (left-- > 0) items.push(0);
    } else {
      items.push(value);
      let left = run - 1;
      while (left >= 3) {
        const take = Math.min(6, left);
        items.push(16 | ((take - 3) << 5));
        left -= take;
      }
      while (left-- > 0) items.push(value);
    }
    i += run;
  }
  return items;
}

function writeBlock(writer, symbols, count, last) {
  const litFreq = new Uint32Array(286);
  const distFreq = new Uint32Array(30);
  for (let i = 0; i < count; i += 1) {
    const sym = symbols[i];
    if (sym & MATCH_FLAG) {
      litFreq[257 + LENGTH_INDEX[(sym >>> 15) & 511]] += 1;
      distFreq[distCode(sym & 32767)] += 1;
    } else {
      litFreq[sym] += 1;
    }
  }
  litFreq[256] = 1;
  const litLengths = huffmanLengths(litFreq, 15);
  const distLengths = huffmanLengths(distFreq, 15);
  const litCodes = canonicalCodes(litLengths);
  const distCodes = canonicalCodes(distLengths);

  let hlit = 286;
  while (hlit > 257 && litLengths[hlit - 1] === 0) hlit -= 1;
  let hdist = 30;
  while (hdist > 1 && distLengths[hdist - 1] === 0) hdist -= 1;
  const all = new Uint8Array(hlit + hdist);
  all.set(litLengths.subarray(0, hlit), 0);
  all.set(distLengths.subarray(0, hdist), hlit);
  const items = runLengths(all);
  const clFreq = new Uint32Array(19);
  for (const item of items) clFreq[item & 31] += 1;
  const clLengths = huffmanLengths(clFreq, 7);
  const clCodes = canonicalCodes(clLengths);
  let hclen = 19;
  while (hclen > 4 && clLengths[CODE_LENGTH_ORDER[hclen - 1]] === 0) hclen -= 1;

  writer.ensure(count * 6 + 1024);
  writer.put(last ? 1 : 0, 1);
  writer.put(2, 2);
  writer.put(hlit - 257, 5);
  writer.put(hdist - 1, 5);
  writer.put(hclen - 4, 4);
  for (let i = 0; i < hclen; i += 1) writer.put(clLengths[CODE_LENGTH_ORDER[i]], 3);
  for (const item of items) {
    const sym = item & 31;
    writer.put(clCodes[sym], clLengths[sym]);
    if (sym === 16) writer.put(item >>> 5, 2);
    else if (sym === 17) writer.put(item >>> 5, 3);
    else if (sym === 18) writer.put(item >>> 5, 7);
  }
  for (let i = 0; i < count; i += 1) {
    const sym = symbols[i];
    if (sym & MATCH_FLAG) {
      const len = (sym >>> 15) & 511;
      const li = LENGTH_INDEX[len];
      writer.put(litCodes[257 + li], litLengths[257 + li]);
      if (LENGTH_EXTRA[li]) writer.put(len - LENGTH_BASE[li], LENGTH_EXTRA[li]);
      const d = sym & 32767;
      const dc = distCode(d);
      writer.put(distCodes[dc], distLengths[dc]);
      if (DIST_EXTRA[dc]) writer.put(d + 1 - DIST_BASE[dc], DIST_EXTRA[dc]);
    } else {
      writer.put(litCodes[sym], litLengths[sym]);
    }
  }
  writer.put(litCodes[256], litLengths[256]);
}

export function adler32(data) {
  let a = 1;
  let b = 0;
  const n = data.length;
  let i = 0;
  while (i < n) {
    // 5552 bytes keep both sums below 2^32 between the reductions (as zlib does)
    const end = Math.min(n, i + 5552);
    for (const end8 = end - 7; i < end8; i += 8) {
      a += data[i]; b += a; a += data[i + 1]; b += a; a += data[i + 2]; b += a; a += data[i + 3]; b += a;
      a += data[i + 4]; b += a; a += data[i + 5]; b += a; a += data[i + 6]; b += a; a += data[i + 7]; b += a;
    }
    for (; i < end; i += 1) {
      a += data[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// The zlib stream of `input`.
export function zlibDeflate(input) {
  const n = input.length;
  const writer = new BitWriter((n >> 5) + 1024);
  writer.byte(0x78);
  writer.byte(0x01);
  const head = new Int32Array(1 << HASH_BITS).fill(-1);
  const prev = new Int32Array(WINDOW);
  const symbols = new Uint32Array(BLOCK_SYMBOLS);
  let count = 0;
  const hashAt = (p) => Math.imul(input[p] | (input[p + 1] << 8) | (input[p + 2] << 16), 0x9e3779b1) >>> (32 - HASH_BITS);
  const insert = (p) => {
    const h = hashAt(p);
    prev[p & (WINDOW - 1)] = head[h];
    head[h] = p;
  };
  let i = 0;
  while (i < n) {
    let length = 0;
    let distance = 0;
    if (i + MIN_MATCH <= n) {
      const h = hashAt(i);
      let candidate = head[h];
      prev[i & (WINDOW - 1)] = candidate;
      head[h] = i;
      const max = Math.min(MAX_MATCH, n - i);
      for (let tries = 0; tries < CHAIN && candidate >= 0 && i - candidate <= WINDOW; tries += 1) {
        if (input[candidate + length] === input[i + length] && input[candidate] === input[i] && input[candidate + 1] === input[i + 1]) {
          let len = 0;
          while (len < max && input[candidate + len] === input[i + len]) len += 1;
          if (len > length) {
            length = len;
            distance = i - candidate;
            if (len === max) break;
          }
        }
        const older = prev[candidate & (WINDOW - 1)];
        if (older >= candidate) break; // the slot has been reused: the chain ends here
        candidate = older;
      }
      if (length < MIN_MATCH) length = 0;
    }
    if (length) {
      symbols[count++] = MATCH_FLAG | (length << 15) | (distance - 1);
      const from = length <= INSERT_ALL_UP_TO ? i + 1 : i + length - INSERT_TAIL;
      for (let p = from; p < i + length && p + MIN_MATCH <= n; p += 1) insert(p);
      i += length;
    } else {
      symbols[count++] = input[i];
      i += 1;
    }
    if (count === BLOCK_SYMBOLS) {
      writeBlock(writer, symbols, count, false);
      count = 0;
    }
  }
  writeBlock(writer, symbols, count, true);
  writer.align();
  const check = adler32(input);
  writer.ensure(4);
  writer.byte(check >>> 24);
  writer.byte((check >>> 16) & 255);
  writer.byte((check >>> 8) & 255);
  writer.byte(check & 255);
  return writer.out.slice(0, writer.pos);
}
