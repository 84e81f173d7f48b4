// The QR decoders started from the module the page compiled once (as its workers get it), and what
// is left when that module cannot start.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it, vi } from 'vitest';
import { createCanvas } from '@napi-rs/canvas';
import { drawItems } from '../fixtures/lib/invoice.mjs';

const require = createRequire(import.meta.url);
const INVOICE = '01,32,,24442000000012345678,1234.50,20240105,,8F3A';
const WASM = () => readFileSync(require.resolve('zxing-wasm/reader/zxing_reader.wasm'));
// A valid WebAssembly module that is not the decoder: it compiles, and the decoder cannot start on it.
const NOT_THE_DECODER = new Uint8Array([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);

function codePixels() {
  const canvas = createCanvas(400, 400);
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, 400, 400);
  drawItems(context, [{ kind: 'qr', x: 60, y: 60, size: 200, payload: INVOICE }], 1);
  const { data } = context.getImageData(0, 0, 400, 400);
  return { data, width: 400, height: 400 };
}

// Each case loads the decoders afresh, as a new thread would.
async function freshDecoders(bytes) {
  vi.resetModules();
  const { compileQrWasm, loadQrDecoders } = await import('../../frontend/src/import/qr-decoders.js');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  const compiled = await compileQrWasm(async () => bytes);
  return { compiled, decoders: await loadQrDecoders(async () => compiled) };
}

describe('QR decoders from a compiled module', () => {
  it.each([
    ['the decoder compiled once: zxing-cpp and jsQR both read', WASM(), true, 2],
    ['a module that is not the decoder: jsQR alone reads', NOT_THE_DECODER, true, 1],
    ['bytes that do not compile: none to hand out, jsQR alone reads', new Uint8Array([1, 2, 3]), false, 1],
  ])('%s', async (_name, bytes, compiles, count) => {
    const { compiled, decoders } = await freshDecoders(bytes);
    expect(compiled instanceof WebAssembly.Module).toBe(compiles);
    expect(decoders).toHaveLength(count);
    for (const decode of decoders) expect(await decode(codePixels())).toEqual([{ text: INVOICE, turns: 0 }]);
    vi.restoreAllMocks();
  });
});
