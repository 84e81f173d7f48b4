import { cpSync, existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { pdfjsSkipText } from './pdfjs-skip-text.mjs';
import { bundledPackages } from './packaging/bundled-packages.mjs';

const projectRoot = dirname(fileURLToPath(import.meta.url));
const frontendRoot = resolve(projectRoot, 'frontend');
// CMake may build into a folder of its own build tree.
const outDir = process.env.TQ_DIST_DIR ? resolve(process.env.TQ_DIST_DIR) : resolve(frontendRoot, 'dist');
const pdfjsRoot = resolve(projectRoot, 'node_modules/pdfjs-dist');

// Shown in the agreement dialog; CMake passes its cache setting in the environment.
const contactEmail = process.env.TQ_CONTACT_EMAIL || 'support@tessavo.example';

// The PDF renderer fetches its packed CMaps and standard fonts at /pdfjs/cmaps/ and
// /pdfjs/standard_fonts/; both folders ship inside the embedded page.
function copyPdfjsData() {
  return {
    name: 'tq-copy-pdfjs-data',
    apply: 'build',
    closeBundle() {
      for (const folder of ['cmaps', 'standard_fonts']) {
        const from = resolve(pdfjsRoot, folder);
        if (!existsSync(from)) {
          throw new Error(`pdfjs-dist/${folder} is missing; run npm ci`);
        }
        cpSync(from, resolve(outDir, 'pdfjs', folder), { recursive: true });
      }
    },
  };
}

// jsPDF loads its HTML and SVG helpers on demand; the page workers write documents of images only,
// and a classic worker is one file, so those helpers are left out of it.
function leaveOutPdfHelpers() {
  const helpers = new Set(['html2canvas', 'dompurify', 'canvg']);
  return {
    name: 'tq-worker-pdf-helpers',
    resolveId(id) {
      return helpers.has(id) ? `\0tq-left-out:${id}` : null;
    },
    load(id) {
      return id.startsWith('\0tq-left-out:') ? 'export default null;' : null;
    },
  };
}

const bundled = bundledPackages();

export default defineConfig({
  root: frontendRoot,
  // Relative asset paths: the page is served from the embedded resources at app://local/.
  base: './',
  publicDir: resolve(frontendRoot, 'public'),
  define: {
    __TQ_CONTACT_EMAIL__: JSON.stringify(contactEmail),
  },
  build: {
    outDir,
    emptyOutDir: true,
    // Qt WebEngine 6.4 runs Chromium 102.
    target: 'chrome102',
    assetsDir: 'assets',
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
  },
  worker: {
    plugins: () => [leaveOutPdfHelpers(), pdfjsSkipText(), bundled.worker],
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  plugins: [copyPdfjsData(), pdfjsSkipText(), bundled.page],
});
