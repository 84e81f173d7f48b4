// Reading what the host serves on the page's own scheme: page assets, and the invoice files it
// handed to the page, by id at /invoice-files/<id>. An invoice file is read from the host each time
// it is needed (by the page workers or the page), so that its bytes never travel as text and the
// page holds no copy; the host checks that the file is still the one imported and otherwise
// answers the reason, in its own type.
export const FILE_FAILURE_TYPE = 'application/x-tq-failure';

// Read with XMLHttpRequest: fetch() does not serve the page's own scheme in a worker.
export function readAsset(url) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url, true);
    request.responseType = 'arraybuffer';
    request.onload = () => {
      const type = String(request.getResponseHeader('Content-Type') || '');
      if (type.startsWith(FILE_FAILURE_TYPE)) {
        reject(new Error(new TextDecoder().decode(request.response || new ArrayBuffer(0))));
      } else if ((request.status === 200 || request.status === 0) && request.response) {
        resolve(request.response);
      } else {
        reject(new Error(request.statusText || `status ${request.status}`));
      }
    };
    request.onerror = () => reject(new Error('request failed'));
    request.send(null);
  });
}

// An invoice file the host holds: name, type and size as imported, read on demand.
export class HostFile {
  constructor({ name, type, size, id, format = '', invoiceData = null }) {
    this.name = name;
    this.type = type;
    this.size = size;
    this.hostFileId = id;
    this.format = format;
    this.invoiceData = invoiceData;
    this.url = `/invoice-files/${encodeURIComponent(id)}`;
  }

  arrayBuffer() {
    return readAsset(this.url);
  }

  async blob() {
    return new Blob([await this.arrayBuffer()], { type: this.type });
  }
}

// The bytes of a file as a Blob: one the page holds already, or one read from the host.
export function fileBlob(file) {
  return file instanceof Blob ? Promise.resolve(file) : file.blob();
}

// A picture file (one the page holds or one the host serves) decoded as an image; a file the host
// can no longer serve fails with the host's reason.
export async function decodeImageFile(file) {
  const blob = await fileBlob(file);
  return new Promise((resolve, reject) => {
    let url;
    try {
      url = URL.createObjectURL(blob);
    } catch {
      reject(new Error('图片解码失败'));
      return;
    }
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      resolve(image);
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('图片解码失败'));
    };
    image.src = url;
  });
}
