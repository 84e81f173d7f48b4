import { describe, expect, it } from 'vitest';
import {
  normalizeInvoiceDate,
  parseInvoiceAmount,
  parseInvoiceQrText,
  scanRegionRect,
} from '../../frontend/src/import/recognition.js';
import { CONSTANTS } from '../../frontend/src/workspace/constants.js';

describe('parseInvoiceQrText', () => {
  const cases = [
    {
      name: 'exactly six pieces: no check code',
      text: '01,10,,12345678,100.50,20240105',
      fields: { invoiceType: '10', invoiceCode: '', invoiceNumber: '12345678', invoiceAmount: 100.5, invoiceDate: '2024-01-05', invoiceCheckCode: '' },
    },
    {
      name: '数电 payload: empty code, 20-digit number, empty check, trailer ignored',
      text: '01,32,,24442000000012345678,1234.50,20240105,,8F3A',
      fields: { invoiceType: '32', invoiceCode: '', invoiceNumber: '24442000000012345678', invoiceAmount: 1234.5, invoiceDate: '2024-01-05', invoiceCheckCode: '' },
    },
    {
      name: 'older e-invoice with code and check code',
      text: '01,04,044031900111,00123456,88.00,20231231,12345678901234567890,ABCD,',
      fields: { invoiceType: '04', invoiceCode: '044031900111', invoiceNumber: '00123456', invoiceAmount: 88, invoiceDate: '2023-12-31', invoiceCheckCode: '12345678901234567890' },
    },
    {
      name: '电子专票 naming itself 20, nine fields (ends with a comma), lower-case hex trailer',
      text: '01,20,044031900211,12345678,880.00,20220315,,9f3a,',
      fields: { invoiceType: '20', invoiceCode: '044031900211', invoiceNumber: '12345678', invoiceAmount: 880, invoiceDate: '2022-03-15', invoiceCheckCode: '' },
    },
    {
      name: 'railway e-ticket (51) and air itinerary (61)',
      text: '01,51,,24119100000012345678,356.50,20251101,,',
      fields: { invoiceType: '51', invoiceNumber: '24119100000012345678', invoiceAmount: 356.5, invoiceDate: '2025-11-01' },
    },
    {
      name: 'blanks around the commas are dropped',
      text: ' 01 , 10 ,  , 12345678 , 100.50 , 20240105 , 9988 \n',
      fields: { invoiceType: '10', invoiceCode: '', invoiceNumber: '12345678', invoiceAmount: 100.5, invoiceDate: '2024-01-05', invoiceCheckCode: '9988' },
    },
    {
      name: 'a date already written with slashes stays as it is',
      text: '01,10,,12345678,-50,2024/01/05',
      fields: { invoiceNumber: '12345678', invoiceAmount: -50, invoiceDate: '2024/01/05' },
    },
  ];
  it.each(cases)('$name', ({ text, fields }) => {
    const result = parseInvoiceQrText(text);
    expect(result).toMatchObject(fields);
    expect(result.qrRawText).toBe(text); // untrimmed
  });

  const failures = [
    ['fewer than six pieces', '01,10,,12345678,100.50', '发票二维码字段数量不足'],
    ['not an invoice payload at all', 'https://example.com/x', '发票二维码字段数量不足'],
    ['empty date (reported before the empty number)', '01,10,,,100.50,', '开票日期不能为空'],
    ['empty number', '01,10,,,100.50,20240105', '发票号码不能为空'],
    ['month out of range', '01,10,,12345678,100.50,20241301', '开票日期不是有效日期'],
    ['empty amount', '01,10,,12345678,,20240105', '发票金额格式不正确'],
  ];
  it.each(failures)('%s fails', (_name, text, message) => {
    expect(() => parseInvoiceQrText(text)).toThrow(message);
  });

  it('an amount written 1,234.00 shifts every later piece and reads wrongly', () => {
    // "1,234.00" splits in two: the amount reads 1, the date 234.00 (kept as text), the check code the date.
    expect(parseInvoiceQrText('01,10,,12345678,1,234.00,20240105,ABCD')).toMatchObject({
      invoiceAmount: 1, invoiceDate: '234.00', invoiceCheckCode: '20240105',
    });
  });
});

describe('normalizeInvoiceDate', () => {
  it.each([
    ['20240105', '2024-01-05'],
    [' 20240105 ', '2024-01-05'],
    ['20240231', '2024-02-31'], // the day is not checked against the month
    ['00001231', '0000-12-31'], // nor the year
    ['2024-01-05', '2024-01-05'],
    ['2024/01/05', '2024/01/05'],
    ['202401051', '202401051'], // not eight digits: kept as given
  ])('%s → %s', (input, output) => {
    expect(normalizeInvoiceDate(input)).toBe(output);
  });

  it.each([
    ['', '开票日期不能为空'],
    ['   ', '开票日期不能为空'],
    [undefined, '开票日期不能为空'],
    ['20241301', '开票日期不是有效日期'],
    ['20240001', '开票日期不是有效日期'],
    ['20240100', '开票日期不是有效日期'],
    ['20240132', '开票日期不是有效日期'],
  ])('%j fails with %s', (input, message) => {
    expect(() => normalizeInvoiceDate(input)).toThrow(message);
  });
});

describe('parseInvoiceAmount', () => {
  it.each([
    ['100.50', 100.5],
    [' 1234.5 ', 1234.5],
    ['0', 0],
    ['-50', -50],
    ['+3', 3],
    ['5.', 5],
    ['.5', 0.5],
    ['1e3', 1000],
    ['1.5E-2', 0.015],
  ])('%s → %d', (input, output) => {
    expect(parseInvoiceAmount(input)).toBe(output);
  });

  it.each(['', '  ', '1,234.00', '¥100', '100元', 'abc', '.', '1.2.3', '0x10', 'Infinity', 'NaN', '1e999', '- 5', '1e'])(
    '%j fails',
    (input) => {
      expect(() => parseInvoiceAmount(input)).toThrow('发票金额格式不正确');
    },
  );
});

describe('scan regions', () => {
  it('cut the top-left corner at full resolution, in order', () => {
    // A PDF page of 595.28 × 396.85 points rendered at scale 3.
    const rects = CONSTANTS.QR_SCAN_REGIONS.map((region) => scanRegionRect(1785, 1190, region));
    expect(rects).toEqual([
      { x: 0, y: 0, w: 749, h: 499 },
      { x: 0, y: 0, w: 892, h: 595 },
      { x: 0, y: 0, w: 1035, h: 547 },
    ]);
  });

  it('never make an empty region', () => {
    expect(scanRegionRect(1, 1, CONSTANTS.QR_SCAN_REGIONS[0])).toEqual({ x: 0, y: 0, w: 1, h: 1 });
    expect(scanRegionRect(2, 2, { left: 0.9, top: 0.9, width: 0.9, height: 0.9 })).toEqual({ x: 1, y: 1, w: 1, h: 1 });
  });
});
