// A 2-D canvas and image platform for page modules under Node, backed by Skia (@napi-rs/canvas):
// document.createElement('canvas'), canvas.toBlob, Image (loading blob:, data: and file paths),
// object URLs and FileReader's data URLs. With it the page's real rendering and recognition code runs on real pixels.
import { readFile } from 'node:fs/promises';
import { resolveObjectURL } from 'node:buffer';
import { Image as SkiaImage, createCanvas } from '@napi-rs/canvas';

function makeCanvas() {
  const canvas = createCanvas(1, 1);
  canvas.toBlob = (callback, type = 'image/png') => {
    const mime = type === 'image/jpeg' ? 'image/jpeg' : 'image/png';
    Promise.resolve()
      .then(() => (canvas.width * canvas.height > 0 ? canvas.toBuffer(mime) : null))
      .then((buffer) => callback(buffer ? new Blob([buffer], { type: mime }) : null), () => callback(null));
  };
  return canvas;
}

async function sourceBytes(src) {
  const text = String(src);
  if (text.startsWith('blob:')) {
    const blob = resolveObjectURL(text);
    if (!blob) throw new Error(`object URL ${text} has been revoked`);
    return Buffer.from(await blob.arrayBuffer());
  }
  if (text.startsWith('data:')) {
    const comma = text.indexOf(',');
    return Buffer.from(text.slice(comma + 1), 'base64');
  }
  return readFile(text);
}

// Behaves like HTMLImageElement as far as the page uses it: set src, wait for onload/onerror.
class PlatformImage {
  constructor() {
    this.onload = null;
    this.onerror = null;
    this.crossOrigin = null;
    this.inner = null;
  }

  get width() { return this.inner ? this.inner.width : 0; }
  get height() { return this.inner ? this.inner.height : 0; }
  get naturalWidth() { return this.inner ? this.inner.naturalWidth : 0; }
  get naturalHeight() { return this.inner ? this.inner.naturalHeight : 0; }

  set src(value) {
    this.currentSrc = value;
    sourceBytes(value)
      .then((bytes) => new Promise((resolve, reject) => {
        const image = new SkiaImage();
        image.onload = () => resolve(image);
        image.onerror = reject;
        image.src = bytes;
      }))
      .then((image) => {
        this.inner = image;
        this.onload?.();
      }, (error) => this.onerror?.(error));
  }

  get src() { return this.currentSrc; }
}

let installed = false;

export function installCanvasPlatform() {
  if (installed) return;
  installed = true;
  globalThis.Image = PlatformImage;
  // What the page's FileReader does for blobToBase64.
  globalThis.FileReader = class {
    readAsDataURL(blob) {
      blob.arrayBuffer().then((buffer) => {
        this.result = `data:${blob.type};base64,${Buffer.from(buffer).toString('base64')}`;
        this.onload();
      }, () => this.onerror());
    }
  };
  globalThis.document = {
    createElement(tag) {
      if (tag !== 'canvas') throw new Error(`no element <${tag}> on this platform`);
      return makeCanvas();
    },
  };
  // drawImage needs the Skia image, not the wrapper.
  const proto = Object.getPrototypeOf(createCanvas(1, 1).getContext('2d'));
  const drawImage = proto.drawImage;
  proto.drawImage = function drawPlatformImage(image, ...rest) {
    return drawImage.call(this, image instanceof PlatformImage ? image.inner : image, ...rest);
  };
}
