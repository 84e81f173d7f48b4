// Replaces a native select with a trigger and a floating option list. The list lives
// at the end of the body, outside the scaled frame, and takes its text size from the
// page scale each time it opens.
import { getPageScale } from './page-scaling.js';

const openLists = new Set();
let documentListenerInstalled = false;

function closeList(list, fromTrigger) {
  list.style.position = '';
  list.style.top = '';
  list.style.left = '';
  list.style.width = '';
  if (fromTrigger) list.style.fontSize = '';
  list.classList.remove('open');
  openLists.delete(list);
}

export function closeAllSelectLists() {
  for (const list of Array.from(openLists)) closeList(list, false);
}

function frameIsScaled(doc) {
  const frame = doc.querySelector('.app-frame');
  return Boolean(frame && /scale\(/.test(frame.style.transform || ''));
}

export function enhanceSelect(select) {
  if (!select) return null;
  const doc = select.ownerDocument;

  const wrapper = doc.createElement('div');
  wrapper.className = 'custom-select';
  select.parentNode.insertBefore(wrapper, select);
  wrapper.appendChild(select);
  select.classList.add('custom-select-native');
  select.hidden = true;

  const trigger = doc.createElement('div');
  trigger.tabIndex = 0;
  trigger.setAttribute('role', 'button');
  const kind = select.classList.contains('sort-select') ? 'sort' : 'layout';
  trigger.className = `custom-select-trigger custom-select-trigger--${kind}`;
  const label = select.getAttribute('aria-label');
  if (label) trigger.setAttribute('aria-label', label);
  const value = doc.createElement('span');
  value.className = 'trigger-value';
  trigger.appendChild(value);
  wrapper.appendChild(trigger);

  const list = doc.createElement('div');
  list.className = `custom-select-options custom-select-options--${kind}`;
  const optionNodes = Array.from(select.options).map((option, index) => {
    const node = doc.createElement('div');
    node.className = 'custom-select-option';
    node.setAttribute('data-value', option.value);
    node.textContent = option.text;
    if (index === select.selectedIndex) node.classList.add('selected');
    node.addEventListener('click', (event) => {
      event.stopPropagation();
      select.selectedIndex = index;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      syncTriggerText();
      for (const other of optionNodes) other.classList.toggle('selected', other === node);
      closeList(list, false);
    });
    list.appendChild(node);
    return node;
  });
  doc.body.appendChild(list);

  function syncTriggerText() {
    const selected = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
    value.textContent = selected ? selected.text : '';
  }

  function syncDisabled() {
    trigger.classList.toggle('is-disabled', select.disabled);
    trigger.setAttribute('aria-disabled', select.disabled ? 'true' : 'false');
  }

  function open() {
    const rect = trigger.getBoundingClientRect();
    list.style.position = 'fixed';
    list.style.top = `${rect.bottom}px`;
    list.style.left = `${rect.left}px`;
    list.style.width = `${rect.width}px`;
    if (frameIsScaled(doc)) list.style.fontSize = `${14 * getPageScale(doc)}px`;
    list.classList.add('open');
    openLists.add(list);
  }

  trigger.addEventListener('click', (event) => {
    event.stopPropagation();
    if (select.disabled) return;
    if (list.classList.contains('open')) {
      closeList(list, true);
      return;
    }
    closeAllSelectLists();
    open();
  });

  syncTriggerText();
  syncDisabled();
  new MutationObserver(syncDisabled).observe(select, { attributes: true, attributeFilter: ['disabled'] });

  if (!documentListenerInstalled) {
    documentListenerInstalled = true;
    doc.addEventListener('click', closeAllSelectLists);
  }
  return { wrapper, trigger, list };
}
