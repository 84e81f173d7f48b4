// One-page invoice PDFs for the benchmark, drawn with the fixture generator's page layout and
// embedded CJK font subset, each with its own number, amount, date and a real QR payload.
import { mkdirSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { createCanvas } from '@napi-rs/canvas';
import { registerCjkFont } from '../tests/fixtures/lib/cff-font.mjs';
import { invoiceXml } from '../tests/fixtures/lib/einvoice-xml.mjs';
import { invoiceOfd } from '../tests/fixtures/lib/ofd-fixtures.mjs';
import { zipBytes } from '../tests/fixtures/lib/zip-writer.mjs';
import { PdfWriter, name } from '../tests/fixtures/lib/pdf-writer.mjs';
import {
  PAGE_HEIGHT, PAGE_WIDTH, addPdfFont, collectChars, drawItems, invoicePage, pdfContent, qrImageXObject, qrPayload,
} from '../tests/fixtures/lib/invoice.mjs';

const CJK_FONT = '/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc';

export function benchInvoice(index) {
  const month = 1 + (index % 12);
  const day = 1 + ((index * 7) % 28);
  const special = index % 5 === 0;
  return {
    buyer: '上海示例科技有限公司',
    buyerId: '91310000MA1K000000',
    seller: '广州样例信息技术有限公司',
    sellerId: '91440101MA5C000000',
    drawer: '张三',
    item: special ? '*经纪代理服务*代理服务费' : '*信息技术服务*软件服务费',
    type: special ? '31' : '32',
    code: '',
    number: `2444200000${String(index + 1).padStart(10, '0')}`,
    amountText: (100 + ((index * 137.31) % 9000)).toFixed(2),
    date: `2024${String(month).padStart(2, '0')}${String(day).padStart(2, '0')}`,
    check: '',
    trailer: (0xa000 + index).toString(16).toUpperCase(),
  };
}

// `qrImage`: the code as a 300 × 300 picture, as the platform's files carry it, rather than drawn.
function onePagePdf(invoice, { qrImage = false } = {}) {
  const items = invoicePage(invoice, { qrImage });
  const writer = new PdfWriter();
  const { font, ref: fontRef } = addPdfFont(writer, 'embedded', collectChars([items]));
  const resources = { Font: { F1: fontRef } };
  if (qrImage) resources.XObject = { QR: qrImageXObject(writer, qrPayload(invoice)) };
  const catalogRef = writer.reserve();
  const pagesRef = writer.reserve();
  const pageRef = writer.add({
    Type: name('Page'), Parent: pagesRef, MediaBox: [0, 0, PAGE_WIDTH, PAGE_HEIGHT],
    Resources: resources, Contents: writer.stream({}, pdfContent(items, font)),
  });
  writer.set(pagesRef, { Type: name('Pages'), Kids: [pageRef], Count: 1 });
  writer.set(catalogRef, { Type: name('Catalog'), Pages: pagesRef });
  const info = writer.add({ Producer: 'invoice benchmark', Title: `invoice ${invoice.number}` });
  return writer.toBuffer(catalogRef, info);
}

// Writes `count` invoices into `folder` (kept between runs when the count matches).
export function writeBenchInvoices(folder, count, { qrImage = false } = {}) {
  if (existsSync(folder) && readdirSync(folder).filter((f) => f.endsWith('.pdf')).length === count) return folder;
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  registerCjkFont(CJK_FONT);
  for (let i = 0; i < count; i += 1) {
    writeFileSync(join(folder, `invoice-${String(i + 1).padStart(4, '0')}.pdf`), onePagePdf(benchInvoice(i), { qrImage }));
  }
  return folder;
}

// Writes `count` phone photos of printed invoices into `folder` (4000 × 3000 JPEG, the page upright
// on a grey desk), kept between runs when the count matches.
export function writeBenchPhotos(folder, count) {
  if (existsSync(folder) && readdirSync(folder).filter((f) => f.endsWith('.jpg')).length === count) return folder;
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  registerCjkFont(CJK_FONT);
  const canvas = createCanvas(4000, 3000);
  const ctx = canvas.getContext('2d');
  // The page with a margin of desk all round, as a photo of it is taken.
  const scale = Math.min(3600 / PAGE_WIDTH, 2700 / PAGE_HEIGHT);
  for (let i = 0; i < count; i += 1) {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = '#8a8d91';
    ctx.fillRect(0, 0, 4000, 3000);
    ctx.translate((4000 - PAGE_WIDTH * scale) / 2, (3000 - PAGE_HEIGHT * scale) / 2);
    ctx.fillStyle = '#f4f3ef';
    ctx.fillRect(0, 0, PAGE_WIDTH * scale, PAGE_HEIGHT * scale);
    drawItems(ctx, invoicePage(benchInvoice(i)), scale);
    writeFileSync(join(folder, `photo-${String(i + 1).padStart(4, '0')}.jpg`), canvas.encodeSync('jpeg', 88));
  }
  return folder;
}

// The tax platform's batch download of the same `count` invoices: each as PDF, OFD and XML under its
// number, in one ZIP written to `file` (kept between runs when it is there).
export function writeBenchPlatformZip(file, count) {
  if (existsSync(file)) return file;
  registerCjkFont(CJK_FONT);
  const entries = [];
  for (let i = 0; i < count; i += 1) {
    const invoice = benchInvoice(i);
    entries.push(
      { name: `${invoice.number}.pdf`, data: onePagePdf(invoice) },
      { name: `${invoice.number}.ofd`, data: invoiceOfd(invoice, qrPayload(invoice)) },
      { name: `${invoice.number}.xml`, data: invoiceXml(invoice) },
    );
  }
  writeFileSync(file, zipBytes(entries));
  return file;
}
