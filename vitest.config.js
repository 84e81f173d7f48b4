import { defineConfig } from 'vitest/config';
import { pdfjsSkipText } from './pdfjs-skip-text.mjs';

export default defineConfig({
  define: {
    __TQ_CONTACT_EMAIL__: JSON.stringify('support@tessavo.example'),
  },
  // The PDF renderer runs as the page's build changes it.
  plugins: [pdfjsSkipText()],
  test: {
    root: '.',
    include: ['tests/page/**/*.test.js'],
    environment: 'node',
    server: { deps: { inline: [/pdfjs-dist/] } },
  },
});
