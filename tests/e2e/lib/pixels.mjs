// Pixels of a printed page: one PDF page rendered by pdftoppm into a binary PPM, and where the
// sheet's divider lines (#d0d5dd) lie on it, in millimetres from the page's top-left corner.
import { execFileSync } from 'node:child_process';

const MM_PER_INCH = 25.4;

// { width, height, dpi, rgb } — rgb holds 3 bytes per pixel, rows top to bottom.
export function renderPage(file, pageNo, dpi = 100) {
  const ppm = execFileSync('pdftoppm', ['-f', String(pageNo), '-l', String(pageNo), '-r', String(dpi), file], { maxBuffer: 256 * 1024 * 1024 });
  // binary PPM: "P6\n<w> <h>\n255\n" then pixels
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 40).toString('latin1'));
  if (!header) throw new Error(`pdftoppm gave no PPM for page ${pageNo} of ${file}`);
  const width = Number(header[1]);
  const height = Number(header[2]);
  return { width, height, dpi, rgb: ppm.subarray(header[0].length, header[0].length + width * height * 3) };
}

// The divider's grey-blue, also where a thin line is blended half into the white around it.
function isDivider(rgb, i) {
  const r = rgb[i];
  const g = rgb[i + 1];
  const b = rgb[i + 2];
  return Math.abs(r - 208) <= 20 && Math.abs(g - 213) <= 20 && Math.abs(b - 221) <= 20 && b - r >= 5;
}

// Lines of divider colour that run across at least `minShare` of the page. A horizontal line is
// { y, x1, x2 } (its centre row, weighted by how many pixels match, and its first and last column),
// a vertical one { x, y1, y2 }; all in millimetres.
export function dividerLines(img, minShare = 0.5) {
  const { width, height, rgb } = img;
  const mm = (px) => (px * MM_PER_INCH) / img.dpi;
  const rows = new Array(height).fill(0);
  const cols = new Array(width).fill(0);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      if (isDivider(rgb, (y * width + x) * 3)) {
        rows[y] += 1;
        cols[x] += 1;
      }
    }
  }
  // neighbouring rows (columns) of one line are merged
  const groups = (counts, length) => {
    const out = [];
    let current = null;
    counts.forEach((count, at) => {
      if (count >= minShare * length) {
        if (current && at === current.last + 1) {
          current.last = at;
          current.members.push(at);
        } else {
          current = { last: at, members: [at] };
          out.push(current);
        }
      }
    });
    return out.map(({ members }) => {
      const weight = members.reduce((sum, at) => sum + counts[at], 0);
      return { members, centre: members.reduce((sum, at) => sum + (at + 0.5) * counts[at], 0) / weight };
    });
  };
  const extent = (members, along, horizontal) => {
    let first = Infinity;
    let last = -Infinity;
    for (const m of members) {
      for (let p = 0; p < along; p += 1) {
        const i = horizontal ? (m * width + p) * 3 : (p * width + m) * 3;
        if (isDivider(rgb, i)) {
          first = Math.min(first, p);
          last = Math.max(last, p);
        }
      }
    }
    return [mm(first), mm(last + 1)];
  };
  const horizontal = groups(rows, width).map(({ members, centre }) => {
    const [x1, x2] = extent(members, width, true);
    return { y: mm(centre), x1, x2 };
  });
  const vertical = groups(cols, height).map(({ members, centre }) => {
    const [y1, y2] = extent(members, height, false);
    return { x: mm(centre), y1, y2 };
  });
  return { widthMm: mm(width), heightMm: mm(height), horizontal, vertical };
}
