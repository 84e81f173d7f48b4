// Loads the workspace markup into the test document (scripts left out) and builds a
// page context like the start-up does, with services given by the test.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { CONSTANTS } from '../../../frontend/src/workspace/constants.js';
import { createAppState } from '../../../frontend/src/workspace/state.js';
import { createElements } from '../../../frontend/src/workspace/elements.js';

// Vitest runs from the project root.
const INDEX_HTML = resolve(process.cwd(), 'frontend/index.html');

export function loadWorkspaceMarkup() {
  const html = readFileSync(INDEX_HTML, 'utf8');
  const body = /<body>([\s\S]*)<\/body>/.exec(html)[1];
  document.body.className = '';
  document.body.innerHTML = body.replace(/<script[\s\S]*?<\/script>/g, '');
  // happy-dom can leave selectedIndex at -1 for markup-selected options; a browser does not.
  for (const select of document.querySelectorAll('select')) {
    const marked = select.querySelector('option[selected]');
    if (marked) select.value = marked.value;
  }
}

export function createTestContext(services = {}) {
  loadWorkspaceMarkup();
  return {
    state: createAppState(),
    elements: createElements(document),
    constants: CONSTANTS,
    apis: {},
    deps: {},
    services,
  };
}

let counter = 0;
export function makeRecord(fields = {}) {
  counter += 1;
  return {
    localFileId: `id-${counter}`,
    sourceIndex: counter,
    name: `发票${counter}.pdf`,
    file: null,
    ext: 'pdf',
    previewStatus: 'ready',
    pages: [],
    invoiceType: '10',
    invoiceCode: '',
    invoiceDate: '2024-05-01',
    invoiceNumber: `2432000000000${String(counter).padStart(7, '0')}`,
    invoiceAmount: 100,
    invoiceCheckCode: '',
    qrRawText: '',
    previewError: '',
    recognitionError: '',
    recognitionStatus: 'ready',
    ...fields,
  };
}
