// Accessors for the page libraries. Services call them at the moment of use.
import * as pdfjsLib from 'pdfjs-dist/legacy/build/pdf.mjs';
import pdfWorkerUrl from 'pdfjs-dist/legacy/build/pdf.worker.mjs?worker&url';
import zxingWasmUrl from 'zxing-wasm/reader/zxing_reader.wasm?url';
import * as XLSX from 'xlsx';
import { loadQrDecoders } from './qr-decoders.js';
import { readAsset } from './host-files.js';

// Must run before any service is created: the renderer starts its worker from this asset.
export function configurePdfWorker() {
  pdfjsLib.GlobalWorkerOptions.workerSrc = pdfWorkerUrl;
}

export function createDeps() {
  return {
    getPdfRenderer: () => pdfjsLib,
    getQrDecoders: () => loadQrDecoders(() => readAsset(zxingWasmUrl)),
    getXlsx: () => XLSX,
  };
}
