// @vitest-environment happy-dom
import { describe, expect, test } from 'vitest';
import {
  blobToBase64,
  bytesToBase64,
  errorText,
  escapeHtml,
  formatThousands,
  mimeForFileName,
  roundToTenth,
} from '../../frontend/src/workspace/utils.js';

describe('text helpers', () => {
  test('errorText gives the message of errors and the text of anything else', () => {
    expect(errorText(new Error('读取文件失败: 没有权限'))).toBe('读取文件失败: 没有权限');
    expect(errorText('宿主返回的文本')).toBe('宿主返回的文本');
    expect(errorText(42)).toBe('42');
    expect(errorText({ message: '对象消息' })).toBe('对象消息');
    expect(errorText(undefined)).toBe('');
  });

  test('escapeHtml replaces the ampersand first, then the markup characters', () => {
    expect(escapeHtml(`<a href="x">'&amp;'</a>`)).toBe(
      '&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;',
    );
    expect(escapeHtml(12.5)).toBe('12.5');
    expect(escapeHtml(null)).toBe('');
  });

  test.each([
    ['123', '123'],
    ['1000', '1,000'],
    ['1234567', '1,234,567'],
    ['1000000', '1,000,000'],
    ['-1234.00', '-1,234.00'],
    ['-123.45', '-123.45'],
    ['1234.56789', '1,234.56789'],
    ['0.00', '0.00'],
    ['+123456', '+123,456'],
  ])('formatThousands(%s) = %s', (input, expected) => {
    expect(formatThousands(input)).toBe(expected);
  });

  test.each([
    [1.25, 1.3],
    [1.05, 1.1],
    [0.3 - 0.1, 0.2],
    [-0.25, -0.2],
    [2.5, 2.5],
  ])('roundToTenth(%s) = %s', (input, expected) => {
    expect(roundToTenth(input)).toBe(expected);
  });

  test.each([
    ['发票.PDF', 'application/pdf'],
    ['a.png', 'image/png'],
    ['scan.JPEG', 'image/jpeg'],
    ['scan.jpg', 'image/jpeg'],
    ['scan.tif', 'application/octet-stream'],
    ['pdf', 'application/octet-stream'],
    [undefined, 'application/octet-stream'],
  ])('mimeForFileName(%s) = %s', (name, expected) => {
    expect(mimeForFileName(name)).toBe(expected);
  });
});

describe('base64', () => {
  test('bytes and blobs encode to the text after the data URL comma', async () => {
    const bytes = new Uint8Array([0, 1, 2, 255, 10]);
    const text = await bytesToBase64(bytes, 'application/pdf');
    expect(Array.from(Buffer.from(text, 'base64'))).toEqual(Array.from(bytes));
    expect(await blobToBase64(new Blob(['发票'], { type: 'text/plain' }))).toBe('5Y+R56Wo');
  });
});
