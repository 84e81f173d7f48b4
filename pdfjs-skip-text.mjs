// Build-time change to the PDF renderer: a document opened with `skipText: true` draws no text.
// Reading an invoice's QR code needs no text, and text is most of what a page costs to draw: every
// invoice embeds its own font subset, which the renderer converts and loads before it draws a glyph.
// The renderer has no such option, so two places of its parser are changed here; the anchors are
// the pinned version's exact code, and the build fails if they are not found rather than lose the
// option quietly.
const PATCHES = {
  'pdfjs-dist/legacy/build/pdf.mjs': [
    // The option reaches the parser with the document's other evaluator options.
    ['      fontExtraProperties,\n      useSystemFonts,\n', '      fontExtraProperties,\n      useSystemFonts,\n      skipText: src.skipText === true,\n'],
  ],
  'pdfjs-dist/legacy/build/pdf.worker.mjs': [
    // No font is loaded: a font selection is left out of the drawing...
    ['          case OPS.setFont:\n            const fontSize = args[1];\n',
      '          case OPS.setFont:\n            if (self.options.skipText) {\n              continue;\n            }\n            const fontSize = args[1];\n'],
    // ...and so is every text-showing operator, which then finds no font selected.
    ['  ensureStateFont(state) {\n    if (state.font) {\n      return;\n    }\n',
      '  ensureStateFont(state) {\n    if (state.font || this.options.skipText) {\n      return;\n    }\n'],
  ],
};

export function pdfjsSkipText() {
  return {
    name: 'tq-pdfjs-skip-text',
    enforce: 'pre',
    transform(code, id) {
      // A query asks for something made from the file (a worker's address), not the file itself.
      const file = !id.includes('?') && Object.keys(PATCHES).find((name) => id.replaceAll('\\', '/').endsWith(`node_modules/${name}`));
      if (!file) return null;
      let patched = code;
      for (const [anchor, replacement] of PATCHES[file]) {
        const at = patched.indexOf(anchor);
        if (at < 0 || patched.indexOf(anchor, at + 1) >= 0) {
          throw new Error(`${file}: the code to change for skipText is not found once (another pdfjs-dist version?)`);
        }
        patched = patched.replace(anchor, replacement);
      }
      return { code: patched, map: null };
    },
  };
}
