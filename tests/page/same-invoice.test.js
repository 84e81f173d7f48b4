import { describe, expect, test } from 'vitest';
import { betterPartner, heldFileIds, joinSameInvoice } from '../../frontend/src/import/same-invoice.js';
import { invoiceDataFields } from '../../frontend/src/import/import.js';
import { companionsText, rowStatusText } from '../../frontend/src/queue/rows.js';
import { findDuplicateNumbers } from '../../frontend/src/queue/totals.js';
import { workbookRows } from '../../frontend/src/output/export.js';
import { makeRecord } from './support/workspace-dom.js';

const NUMBER = '24442000000012345678';
const file = (format, fields = {}) => makeRecord({
  name: `发票.${format === 'image' ? 'png' : format}`,
  fileId: `host-${format}-${Math.random()}`,
  format,
  ext: format === 'xml' ? 'data' : format === 'image' ? 'image' : 'pdf',
  companions: [],
  invoiceNumber: NUMBER,
  ...fields,
});

// Imports `records` one after the other as the files service does, joining each as it is recognised.
function importInOrder(records) {
  let files = [];
  for (const record of records) {
    files = files.concat(record);
    const joined = joinSameInvoice(files, record);
    if (joined) files = joined.files;
  }
  return files;
}

describe('one invoice, one row', () => {
  test.each([
    [['xml', 'ofd', 'pdf'], 'pdf', ['ofd', 'xml']],
    [['pdf', 'ofd', 'xml'], 'pdf', ['ofd', 'xml']],
    [['xml', 'image'], 'image', ['xml']],
    [['ofd', 'image'], 'ofd', ['image']],
  ])('%j arriving in that order print from the %s', (formats, printed, joined) => {
    const files = importInOrder(formats.map((format) => file(format)));
    expect(files).toHaveLength(1);
    expect(files[0].format).toBe(printed);
    expect(files[0].companions.map((c) => c.format)).toEqual(joined);
  });

  // A PDF whose attached XML names the invoice while its pages cannot be read: recognised, nothing
  // to print. "pdf!" is such a file.
  const drawnOrFailed = (spec) => (spec === 'pdf!' ? file('pdf', { previewStatus: 'failed', previewError: '文件已损坏' }) : file(spec));
  test.each([
    [['pdf!', 'ofd'], 'ofd'],
    [['ofd', 'pdf!'], 'ofd'],
    [['image', 'pdf!', 'xml'], 'image'],
    // nothing draws: the row is the failed file's, with its reason
    [['xml', 'pdf!'], 'pdf'],
  ])('%j: a file that failed to draw never takes the row from one that draws (printed from the %s)', (specs, printed) => {
    const files = importInOrder(specs.map(drawnOrFailed));
    expect(files).toHaveLength(1);
    expect(files[0].format).toBe(printed);
    expect(files[0].previewStatus).toBe(printed === 'pdf' ? 'failed' : 'ready');
  });

  test('the same format twice stays two rows, flagged; other invoices are left alone', () => {
    const other = file('pdf', { invoiceNumber: '24442000000099999999' });
    const files = importInOrder([file('pdf'), other, file('xml'), file('pdf'), file('ofd')]);
    expect(files.map((r) => [r.format, r.companions.map((c) => c.format)])).toEqual([
      ['pdf', ['ofd', 'xml']], ['pdf', []], ['pdf', []],
    ]);
    expect(files[1]).toBe(other);
    const duplicates = findDuplicateNumbers(files);
    expect([files[0], files[2]].map((r) => rowStatusText(r, duplicates))).toEqual(['重复', '重复']);
  });

  test('the row keeps the earlier place, fills empty fields and releases every file', () => {
    const first = file('xml', { invoiceAmount: 1886.79, invoiceType: '31' });
    const between = file('pdf', { invoiceNumber: '1' });
    const pdf = file('pdf', { invoiceAmount: null, invoiceType: '' });
    const files = importInOrder([first, between, pdf]);
    expect(files).toEqual([pdf, between]);
    expect(pdf.invoiceAmount).toBe(1886.79);
    expect(pdf.invoiceType).toBe('31');
    expect(heldFileIds(pdf)).toEqual([pdf.fileId, first.fileId]);
    expect(companionsText(pdf)).toBe('同一发票的 XML 已合并到此行');
  });

  test('a file whose own data names a listed invoice in a better format needs no reading', () => {
    const withData = (format) => file(format, { recognitionStatus: 'pending', invoiceNumber: '', invoiceData: { invoiceNumber: NUMBER } });
    const pdf = file('pdf');
    const image = file('image');
    expect(betterPartner([pdf], withData('ofd'))).toBe(pdf);
    expect(betterPartner([image], withData('ofd'))).toBeNull(); // the OFD prints better than the picture
    expect(betterPartner([{ ...pdf, companions: [{ format: 'ofd' }] }], withData('ofd'))).toBeNull(); // a second OFD is a duplicate
    expect(betterPartner([file('pdf', { invoiceNumber: '1' })], withData('ofd'))).toBeNull();
    // a PDF that failed to draw: the OFD is read, to be printed instead
    expect(betterPartner([file('pdf', { previewStatus: 'failed' })], withData('ofd'))).toBeNull();
  });

  test('a file joins the partner that prints best, the one it was not read for', () => {
    // a second XML listed above the PDF that already has one: the OFD goes to the PDF, not to it
    const pdf = file('pdf', { companions: [{ format: 'xml' }] });
    const secondXml = file('xml');
    const ofd = file('ofd', { invoiceData: { invoiceNumber: NUMBER } });
    expect(betterPartner([secondXml, pdf], ofd)).toBe(pdf);
    const joined = joinSameInvoice([secondXml, pdf, ofd], ofd);
    expect(joined.folded).toBe(ofd);
    expect(joined.files).toEqual([secondXml, pdf]);
    expect(pdf.companions.map((c) => c.format)).toEqual(['ofd', 'xml']);
  });

  test('unrecognised files and files without a number never join', () => {
    const files = importInOrder([file('pdf'), file('ofd', { recognitionStatus: 'unrecognized' }), file('xml', { invoiceNumber: '' })]);
    expect(files).toHaveLength(3);
  });

  test('an XML alone is a data row: counted, exported, marked', () => {
    const data = file('xml', { invoiceAmount: 12.5 });
    expect(rowStatusText(data, new Set())).toBe('仅数据');
    expect(workbookRows([data])[0]).toMatchObject({ 备注: '仅有XML数据', 发票号码: NUMBER, 金额: 12.5 });
  });
});

test('invoice data from the host: numbers kept as text, odd amounts dropped, no number no data', () => {
  expect(invoiceDataFields({ invoiceNumber: ' 0012 ', invoiceAmount: 3, invoiceDate: '2024-01-05' }))
    .toEqual({ invoiceType: '', invoiceCode: '', invoiceNumber: '0012', invoiceDate: '2024-01-05', invoiceAmount: 3, invoiceCheckCode: '' });
  expect(invoiceDataFields({ invoiceNumber: '1', invoiceAmount: '3' }).invoiceAmount).toBeNull();
  expect(invoiceDataFields({ invoiceNumber: '' })).toBeNull();
  expect(invoiceDataFields(null)).toBeNull();
});
