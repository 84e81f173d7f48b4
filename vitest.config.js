import { defineConfig } from 'vitest/config';

export default defineConfig({
  define: {
    __TQ_CONTACT_EMAIL__: JSON.stringify('support@tessavo.example'),
  },
  test: {
    root: '.',
    include: ['tests/page/**/*.test.js'],
    environment: 'node',
  },
});
