// Accessors for the page libraries. Services call them at the moment of use.
import * as pdfjsLib from 'pdfjs-dist/legacy/build/pdf.mjs';
import pdfWorkerUrl from 'pdfjs-dist/legacy/build/pdf.worker.mjs?worker&url';
import zxingWasmUrl from 'zxing-wasm/reader/zxing_reader.wasm?url';
import * as XLSX from 'xlsx';
import { compileQrWasm, loadQrDecoders } from '../import/qr-decoders.js';
import { readAsset } from '../import/host-files.js';
import { setWorkerPreparation } from '../import/worker-pool.js';

// Must run before any service is created: the renderer starts its worker from this asset.
export function configurePdfWorker() {
  pdfjsLib.GlobalWorkerOptions.workerSrc = pdfWorkerUrl;
}

// The QR decoder's WebAssembly compiled in the page, once (null where it cannot be).
const qrWasm = () => compileQrWasm(() => readAsset(zxingWasmUrl));

// The decoder is compiled when the page starts; page workers started after that get the compiled
// module (one started before reads and compiles its own copy).
export function prepareQrDecoding() {
  let compiled = null;
  qrWasm().then((module) => {
    compiled = module;
  });
  setWorkerPreparation(() => (compiled ? { qrWasm: compiled } : {}));
}

export function createDeps() {
  return {
    getPdfRenderer: () => pdfjsLib,
    getQrDecoders: () => loadQrDecoders(qrWasm),
    getXlsx: () => XLSX,
  };
}
