// @vitest-environment happy-dom
import { expect, test } from 'vitest';
import { fillAgreementContent } from '../../frontend/src/account/agreement.js';
import { createTestContext } from './support/workspace-dom.js';

test('two documents with ten and eight numbered sections, each closing with the contact mailbox', () => {
  const { elements } = createTestContext();
  const content = elements.agreementModal.querySelector('.agreement-content');
  fillAgreementContent(content);
  fillAgreementContent(content); // filling again replaces, never doubles

  const nodes = Array.from(content.children);
  const docs = [];
  for (const node of nodes) {
    if (node.tagName === 'H3') docs.push({ title: node.textContent, sections: [], last: null });
    else if (node.tagName === 'H4') docs.at(-1).sections.push(node.textContent);
    else docs.at(-1).last = node.textContent;
  }
  expect(docs.map((d) => d.title)).toEqual(['Tessavo发票打印助手用户协议', 'Tessavo发票打印助手隐私政策']);
  expect(docs[0].sections[0]).toBe('一、协议概述');
  expect(docs[0].sections.map((h) => h.split('、')[0])).toEqual(['一', '二', '三', '四', '五', '六', '七', '八', '九', '十']);
  expect(docs[1].sections.map((h) => h.split('、')[0])).toEqual(['一', '二', '三', '四', '五', '六', '七', '八']);
  for (const doc of docs) expect(doc.last).toContain('support@tessavo.example');
  expect(nodes.every((n) => ['H3', 'H4', 'P'].includes(n.tagName))).toBe(true);
  expect(content.textContent).toContain('不会被上传');
});
