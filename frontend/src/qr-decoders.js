// The QR decoders, loaded once per thread: zxing-cpp (WebAssembly) first, jsQR as the second
// opinion. The .wasm is a page asset read by the caller and handed to the module as bytes, so
// that nothing is fetched from anywhere else.
import jsQR from 'jsqr';
import { prepareZXingModule, readBarcodes } from 'zxing-wasm/reader';
import { createDecoders } from './qr-scan.js';

let loading = null;

// `readWasm` gives the bytes of zxing_reader.wasm. Should the module fail to start, jsQR alone
// reads, as before it came.
export function loadQrDecoders(readWasm) {
  loading ??= (async () => {
    let zxing = null;
    try {
      const wasmBinary = await readWasm();
      await prepareZXingModule({
        overrides: { wasmBinary, locateFile: (file) => file },
        fireImmediately: true,
      });
      zxing = readBarcodes;
    } catch (error) {
      console.warn('[二维码识别] zxing 未能加载，仅用 jsQR', error && error.message ? error.message : String(error));
    }
    return createDecoders({ readBarcodes: zxing, jsQR });
  })();
  return loading;
}
