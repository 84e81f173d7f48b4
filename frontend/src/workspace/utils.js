// workspace/: the page's frame (elements, state, scaling, selects, notices, the drop overlay, the
// toolbar) and the helpers every subsystem shares (constants, utils, icons). The ground floor: it
// imports nothing of the subsystems, and the composition root (start/) wires them together.
//
// Small helpers shared by the page services.
export function errorText(value) {
  if (value && typeof value === 'object' && 'message' in value) {
    return String(value.message);
  }
  if (value === undefined || value === null) {
    return '';
  }
  return String(value);
}

export function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Groups the digits before the decimal point in threes: "-1234.00" -> "-1,234.00".
export function formatThousands(value) {
  const pieces = String(value ?? '').split('.');
  pieces[0] = pieces[0].replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return pieces.join('.');
}

// A count of quarter turns clockwise (any whole number) as 0–3; anything else is none.
export function quarterTurns(value) {
  return Number.isInteger(value) ? ((value % 4) + 4) % 4 : 0;
}

export function roundToTenth(value) {
  return Math.round(value * 10) / 10;
}

export function mimeForFileName(name) {
  const lower = String(name ?? '').toLowerCase();
  if (lower.endsWith('.pdf')) return 'application/pdf';
  if (lower.endsWith('.png')) return 'image/png';
  if (lower.endsWith('.jpg') || lower.endsWith('.jpeg')) return 'image/jpeg';
  return 'application/octet-stream';
}

export function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const dataUrl = String(reader.result ?? '');
      const comma = dataUrl.indexOf(',');
      resolve(comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl);
    };
    reader.onerror = () => reject(new Error('文件内容编码失败'));
    try {
      reader.readAsDataURL(blob);
    } catch {
      reject(new Error('文件内容编码失败'));
    }
  });
}

export function bytesToBase64(bytes, mimeType) {
  return blobToBase64(new Blob([bytes], { type: mimeType }));
}
