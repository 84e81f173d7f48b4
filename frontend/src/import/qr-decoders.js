// The QR decoders, loaded once per thread: zxing-cpp (WebAssembly) first, jsQR as the second
// opinion. The .wasm is a page asset read by the caller and handed to the module as bytes, or as
// the module the page compiled from them, so that nothing is fetched from anywhere else.
import jsQR from 'jsqr';
import { prepareZXingModule, readBarcodes } from 'zxing-wasm/reader';
import { createDecoders } from './qr-scan.js';

let loading = null;

// How the module starts: from the bytes, or instantiated from compiled code with a failure that
// ends the start (the module itself would wait for ever).
function startFrom(wasm) {
  if (!(wasm instanceof WebAssembly.Module)) {
    if (!wasm) throw new Error('no module');
    return { overrides: { wasmBinary: wasm }, failed: new Promise(() => {}) };
  }
  let fail;
  const failed = new Promise((_, reject) => {
    fail = reject;
  });
  const instantiateWasm = (imports, receive) => {
    WebAssembly.instantiate(wasm, imports).then((instance) => {
      try {
        receive(instance);
      } catch (error) {
        fail(error);
      }
    }, fail);
    return {};
  };
  return { overrides: { instantiateWasm }, failed };
}

// `readWasm` gives the bytes of zxing_reader.wasm or a WebAssembly.Module compiled from them (null:
// none could be had). Should the module fail to start, jsQR alone reads, as before it came.
export function loadQrDecoders(readWasm) {
  loading ??= (async () => {
    let zxing = null;
    try {
      const start = startFrom(await readWasm());
      await Promise.race([
        prepareZXingModule({ overrides: { ...start.overrides, locateFile: (file) => file }, fireImmediately: true }),
        start.failed,
      ]);
      zxing = readBarcodes;
    } catch (error) {
      console.warn('[二维码识别] zxing 未能加载，仅用 jsQR', error && error.message ? error.message : String(error));
    }
    return createDecoders({ readBarcodes: zxing, jsQR });
  })();
  return loading;
}

// The decoder's WebAssembly compiled in this thread, once: the page hands the module to each of
// its workers, which then neither read nor compile it again, and code V8 optimises in one serves
// them all.
let compiling = null;
export function compileQrWasm(readWasm) {
  compiling ??= Promise.resolve()
    .then(readWasm)
    .then((bytes) => WebAssembly.compile(bytes))
    .catch((error) => {
      console.warn('[二维码识别] zxing 未能编译', error && error.message ? error.message : String(error));
      return null;
    });
  return compiling;
}
