import { describe, expect, test } from 'vitest';
import {
  formatInvoiceAmount, invoiceNumberTail, isNumericInvoiceAmount, isSpecialInvoice,
} from '../../frontend/src/queue/invoice-fields.js';
import { findDuplicateNumbers, summarizeInvoices } from '../../frontend/src/queue/totals.js';
import { moveRecord, sortInvoices } from '../../frontend/src/queue/sorting.js';
import { isIncompleteRecord, rowStatusText } from '../../frontend/src/queue/rows.js';
import { makeRecord } from './support/workspace-dom.js';

const names = (list) => list.map((r) => r.name);

describe('amounts', () => {
  test.each([
    [0, '0.00'],
    [1200.5, '1,200.50'],
    [1234567.891, '1,234,567.89'],
    [-1234, '-1,234.00'],
    [99.999, '100.00'],
    [null, ''],
    [undefined, ''],
    ['12.00', ''],
    [NaN, ''],
    [Infinity, ''],
  ])('formatInvoiceAmount(%s) = %j', (value, expected) => {
    expect(formatInvoiceAmount(value)).toBe(expected);
  });

  test('only finite numbers are numeric', () => {
    expect([0, -3.5, 1e6].every(isNumericInvoiceAmount)).toBe(true);
    expect(['1', null, NaN, -Infinity, {}].some(isNumericInvoiceAmount)).toBe(false);
  });
});

describe('record classification', () => {
  test.each([
    ['01', true], [' 03 ', true], ['08', true], ['20', true], ['31', true],
    ['10', false], ['04', false], ['32', false], ['51', false], ['61', false], ['', false], ['1', false],
  ])('type %j special: %s', (invoiceType, special) => {
    expect(isSpecialInvoice({ invoiceType })).toBe(special);
  });

  test('number tail is the last six characters of the trimmed number', () => {
    expect(invoiceNumberTail({ invoiceNumber: ' 24320000000012345678 ' })).toBe('345678');
    expect(invoiceNumberTail({ invoiceNumber: '1234' })).toBe('1234');
    expect(invoiceNumberTail({ invoiceNumber: '' })).toBe('');
  });

  test('duplicates by trimmed number across different codes, empty numbers never match', () => {
    const files = [
      makeRecord({ invoiceCode: '011001', invoiceNumber: '12345678' }),
      makeRecord({ invoiceCode: '033002', invoiceNumber: ' 12345678 ' }),
      makeRecord({ invoiceNumber: '' }),
      makeRecord({ invoiceNumber: '' }),
      makeRecord({ invoiceNumber: '87654321' }),
    ];
    expect(Array.from(findDuplicateNumbers(files))).toEqual(['12345678']);
  });

  test('incomplete records are finished ones missing date, number or amount', () => {
    expect(isIncompleteRecord(makeRecord({ invoiceAmount: null }))).toBe(true);
    expect(isIncompleteRecord(makeRecord({ invoiceDate: '' }))).toBe(true);
    expect(isIncompleteRecord(makeRecord({ invoiceNumber: '', recognitionStatus: 'unrecognized' }))).toBe(true);
    expect(isIncompleteRecord(makeRecord({ invoiceAmount: 0 }))).toBe(false);
    expect(isIncompleteRecord(makeRecord({ invoiceAmount: null, recognitionStatus: 'recognizing' }))).toBe(false);
    expect(isIncompleteRecord(makeRecord({ invoiceAmount: null, recognitionStatus: 'pending' }))).toBe(false);
  });

  test('status text takes the first rule that applies', () => {
    const dup = new Set(['D1']);
    const cases = [
      [{ recognitionStatus: 'recognizing', invoiceNumber: 'D1' }, '处理中'],
      [{ previewStatus: 'pending', invoiceNumber: 'D1' }, '处理中'],
      [{ invoiceNumber: 'D1', recognitionStatus: 'unrecognized' }, '重复'],
      [{ recognitionStatus: 'unrecognized', previewStatus: 'failed' }, '未识别'],
      [{}, '正常'],
    ];
    for (const [fields, expected] of cases) {
      expect(rowStatusText(makeRecord(fields), dup)).toBe(expected);
    }
  });
});

describe('totals', () => {
  test('every copy of a duplicate counts, non-numeric amounts add nothing', () => {
    const files = [
      makeRecord({ invoiceType: '10', invoiceNumber: 'N1', invoiceAmount: 1000.1 }),
      makeRecord({ invoiceType: '10', invoiceNumber: 'N1', invoiceAmount: 1000.1, invoiceCode: 'other' }),
      makeRecord({ invoiceType: '01', invoiceNumber: 'S1', invoiceAmount: 0.2 }),
      makeRecord({ invoiceType: '01', invoiceNumber: 'S2', invoiceAmount: null }),
      makeRecord({ invoiceType: '', invoiceNumber: '', invoiceDate: '', invoiceAmount: null, recognitionStatus: 'unrecognized' }),
      makeRecord({ recognitionStatus: 'recognizing', invoiceAmount: 5 }),
    ];
    const t = summarizeInvoices(files);
    expect(t).toMatchObject({
      recognizedCount: 4,
      normalCount: 2,
      specialCount: 2,
      duplicateCount: 2,
      unrecognizedCount: 1,
    });
    expect(formatInvoiceAmount(t.recognizedAmount)).toBe('2,000.40');
    expect(formatInvoiceAmount(t.normalAmount)).toBe('2,000.20');
    expect(formatInvoiceAmount(t.specialAmount)).toBe('0.20');
  });

  test('nothing recognised gives zero amounts', () => {
    const t = summarizeInvoices([makeRecord({ recognitionStatus: 'unrecognized' })]);
    expect(formatInvoiceAmount(t.recognizedAmount)).toBe('0.00');
    expect(t.recognizedCount).toBe(0);
  });
});

describe('sortInvoices', () => {
  test('date-only: same date puts normal before special, then number tails as text', () => {
    const list = [
      makeRecord({ name: 'special', invoiceType: '01', invoiceDate: '2024-03-01', invoiceNumber: '000001' }),
      makeRecord({ name: 'late', invoiceType: '10', invoiceDate: '2024-03-02', invoiceNumber: '000000' }),
      makeRecord({ name: 'tail9', invoiceType: '10', invoiceDate: '2024-03-01', invoiceNumber: '9' }),
      makeRecord({ name: 'tail100000', invoiceType: '10', invoiceDate: '2024-03-01', invoiceNumber: '100000' }),
      makeRecord({ name: 'early', invoiceType: '01', invoiceDate: '2023-12-31', invoiceNumber: '5' }),
    ];
    expect(names(sortInvoices(list, 'date-only', 'bottom'))).toEqual([
      'early', 'tail100000', 'tail9', 'special', 'late',
    ]);
  });

  test('type-date: every normal invoice precedes every special one', () => {
    const list = [
      makeRecord({ name: 's-early', invoiceType: '03', invoiceDate: '2024-01-01' }),
      makeRecord({ name: 'n-late', invoiceType: '10', invoiceDate: '2024-09-01' }),
      makeRecord({ name: 'n-early', invoiceType: '', invoiceDate: '2024-02-01' }),
      makeRecord({ name: 's-late', invoiceType: '31', invoiceDate: '2024-08-01' }),
    ];
    expect(names(sortInvoices(list, 'type-date', 'bottom'))).toEqual([
      'n-early', 'n-late', 's-early', 's-late',
    ]);
  });

  test('amount breaks the last tie (non-numeric as 0), full ties keep their order', () => {
    const same = { invoiceType: '10', invoiceDate: '2024-01-01', invoiceNumber: '111111' };
    const list = [
      makeRecord({ ...same, name: 'a50', invoiceAmount: 50 }),
      makeRecord({ ...same, name: 'aNull', invoiceAmount: null }),
      makeRecord({ ...same, name: 'a10-first', invoiceAmount: 10 }),
      makeRecord({ ...same, name: 'a10-second', invoiceAmount: 10 }),
    ];
    expect(names(sortInvoices(list, 'date-only', 'bottom'))).toEqual([
      'aNull', 'a10-first', 'a10-second', 'a50',
    ]);
  });

  test('records without date and number follow the placement, keeping their order', () => {
    const blank = { invoiceDate: '', invoiceNumber: '', invoiceType: '', invoiceAmount: null };
    const list = [
      makeRecord({ ...blank, name: 'u1' }),
      makeRecord({ name: 'b', invoiceDate: '2024-02-01' }),
      makeRecord({ ...blank, name: 'u2' }),
      makeRecord({ name: 'a', invoiceDate: '2024-01-01' }),
      // a date alone is enough to take part in sorting
      makeRecord({ name: 'dateOnly', invoiceNumber: '', invoiceDate: '2023-01-01' }),
    ];
    expect(names(sortInvoices(list, 'date-only', 'bottom'))).toEqual(['dateOnly', 'a', 'b', 'u1', 'u2']);
    expect(names(sortInvoices(list, 'date-only', 'top'))).toEqual(['u1', 'u2', 'dateOnly', 'a', 'b']);
    expect(names(sortInvoices(list, 'date-only', 'keep'))).toEqual(names(list));
    expect(names(sortInvoices(list, 'type-date', 'anything'))).toEqual(['dateOnly', 'a', 'b', 'u1', 'u2']);
  });
});

describe('moveRecord', () => {
  const list = ['first', 'second', 'third'];

  test('dragging the first of three onto the third gives second, third, first', () => {
    expect(moveRecord(list, 0, 2)).toEqual(['second', 'third', 'first']);
    expect(moveRecord(list, 2, 0)).toEqual(['third', 'first', 'second']);
    expect(list).toEqual(['first', 'second', 'third']);
  });

  test('an index outside the list moves nothing', () => {
    expect(moveRecord(list, -1, 1)).toBeNull();
    expect(moveRecord(list, 0, 3)).toBeNull();
    expect(moveRecord([], 0, 0)).toBeNull();
  });
});
