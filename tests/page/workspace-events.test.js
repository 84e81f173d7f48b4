// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { applyPageScale, computePageScale, getPageScale, setupPageScaling } from '../../frontend/src/workspace/page-scaling.js';
import { createWindowKeyHandler } from '../../frontend/src/start/workspace-events.js';
import { bindServiceCard } from '../../frontend/src/account/service-card.js';
import { enhanceSelect } from '../../frontend/src/workspace/custom-select.js';
import { bindDropOverlay } from '../../frontend/src/workspace/drop-overlay.js';
import { createTestContext } from './support/workspace-dom.js';

describe('page scaling', () => {
  test.each([
    [1440, 994, 1],
    [1920, 1080, 1],
    [720, 994, 0.5],
    [1440, 497, 0.5],
    [1024, 768, 1024 / 1440],
  ])('%i x %i gives scale %f', (w, h, s) => {
    expect(computePageScale(w, h)).toBeCloseTo(s, 10);
  });

  test('the frame fills the window at the scale and dialogs scale about their centre', () => {
    createTestContext();
    const win = { innerWidth: 720, innerHeight: 994, document };
    expect(applyPageScale(win)).toBe(0.5);
    const frame = document.querySelector('.app-frame');
    expect([frame.style.width, frame.style.height, frame.style.transform]).toEqual(['1440px', '1988px', 'scale(0.5)']);
    expect(getPageScale()).toBe(0.5);
    for (const selector of ['.popup-container', '.wish-dialog', '.agreement-dialog', '.update-dialog']) {
      expect(document.querySelector(selector).style.transform).toBe('scale(0.5)');
    }
  });

  describe('resize bursts', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    test('a burst of resize events within 16 ms applies the scale once', () => {
      let applications = 0;
      let transform = '';
      const frame = {
        style: {
          get transform() { return transform; },
          set transform(value) { applications += 1; transform = value; },
        },
      };
      const listeners = {};
      const win = {
        innerWidth: 1440,
        innerHeight: 994,
        document: { querySelector: () => frame, querySelectorAll: () => [] },
        addEventListener: (type, fn) => { listeners[type] = fn; },
      };
      setupPageScaling(win);
      expect([applications, transform]).toEqual([1, 'scale(1)']);
      for (let i = 0; i < 5; i += 1) {
        win.innerWidth = 1440 - i * 180;
        listeners.resize();
        vi.advanceTimersByTime(10);
      }
      expect(applications).toBe(1);
      vi.advanceTimersByTime(6);
      expect(applications).toBe(2);
      expect(transform).toBe('scale(0.5)');
      expect(frame.style.width).toBe('1440px');
      expect(frame.style.height).toBe('1988px');
    });
  });
});

describe('window key handler', () => {
  function setup() {
    const ctx = createTestContext({
      files: { openNativeFileDialog: vi.fn() },
      preview: { printPreview: vi.fn() },
      export: { exportInvoiceData: vi.fn() },
      wish: { closeWishModal: vi.fn(() => ctx.elements.wishModal.classList.add('hidden')) },
    });
    return { ctx, handle: createWindowKeyHandler(ctx) };
  }

  function key(init, target = document.body) {
    const event = { ...init, target, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
    return event;
  }

  test('Ctrl/Cmd + O, P, E run their operation outside text fields, in either case', () => {
    const { ctx, handle } = setup();
    const cases = [
      [{ ctrlKey: true, key: 'o' }, ctx.services.files.openNativeFileDialog],
      [{ metaKey: true, key: 'P' }, ctx.services.preview.printPreview],
      [{ ctrlKey: true, shiftKey: true, key: 'E' }, ctx.services.export.exportInvoiceData],
    ];
    for (const [init, operation] of cases) {
      const event = key(init);
      handle(event);
      expect(event.defaultPrevented).toBe(true);
      expect(operation).toHaveBeenCalledTimes(1);
    }
  });

  test('inside text fields the default is suppressed but nothing runs', () => {
    const { ctx, handle } = setup();
    const editable = document.createElement('div');
    editable.contentEditable = 'true';
    document.body.appendChild(editable);
    const targets = [ctx.elements.wishFeatureInput, ctx.elements.wishPhoneInput, editable];
    for (const target of targets) {
      const event = key({ ctrlKey: true, key: 'p' }, target);
      handle(event);
      expect(event.defaultPrevented).toBe(true);
    }
    expect(ctx.services.preview.printPreview).not.toHaveBeenCalled();
  });

  test('other Ctrl keys keep their default', () => {
    const { handle } = setup();
    for (const k of ['s', 'a', 'c', 'Escape']) {
      const event = key({ ctrlKey: true, key: k });
      handle(event);
      expect(event.defaultPrevented).toBe(false);
    }
  });

  test('Escape closes the agreement dialog first, then the wish dialog, one per press', () => {
    const { ctx, handle } = setup();
    const { agreementModal, wishModal, authShell, updateModal, serviceCard } = ctx.elements;
    for (const el of [agreementModal, wishModal, authShell, updateModal, serviceCard]) el.classList.remove('hidden');
    handle(key({ key: 'Escape' }));
    expect(agreementModal.classList.contains('hidden')).toBe(true);
    expect(wishModal.classList.contains('hidden')).toBe(false);
    handle(key({ key: 'Escape' }));
    expect(wishModal.classList.contains('hidden')).toBe(true);
    handle(key({ key: 'Escape' }));
    expect(ctx.services.wish.closeWishModal).toHaveBeenCalledTimes(1);
    for (const el of [authShell, updateModal, serviceCard]) expect(el.classList.contains('hidden')).toBe(false);
  });
});

describe('contact card', () => {
  test('toggles with its button, closes with its close button and with clicks outside', () => {
    const ctx = createTestContext();
    bindServiceCard(ctx.elements, document);
    const { serviceEntryButton, serviceCard, serviceCardCloseButton } = ctx.elements;
    const shown = () => !serviceCard.classList.contains('hidden');
    serviceEntryButton.click();
    expect(shown()).toBe(true);
    serviceCard.querySelector('.service-title').click();
    expect(shown()).toBe(true);
    serviceEntryButton.querySelector('span').click();
    expect(shown()).toBe(false);
    serviceEntryButton.click();
    serviceCardCloseButton.click();
    expect(shown()).toBe(false);
    serviceEntryButton.click();
    document.querySelector('.upload-panel').click();
    expect(shown()).toBe(false);
  });
});

describe('custom select', () => {
  function setup() {
    const ctx = createTestContext();
    const sort = enhanceSelect(ctx.elements.sortField);
    const layout = enhanceSelect(document.getElementById('layout-select'));
    return { ctx, sort, layout };
  }

  test('builds a trigger in place of the select and a list at the end of the body', () => {
    const { ctx, sort, layout } = setup();
    expect(sort.wrapper.classList.contains('custom-select')).toBe(true);
    expect(ctx.elements.sortField.parentElement).toBe(sort.wrapper);
    expect(sort.trigger.className).toBe('custom-select-trigger custom-select-trigger--sort');
    expect(layout.trigger.className).toContain('custom-select-trigger--layout');
    expect(sort.trigger.getAttribute('role')).toBe('button');
    expect(sort.trigger.tabIndex).toBe(0);
    expect(sort.trigger.querySelector('.trigger-value').textContent).toBe('仅按日期排序');
    expect(layout.trigger.querySelector('.trigger-value').textContent).toBe('A4纸２张发票');
    expect(layout.list.parentElement).toBe(document.body);
    const options = Array.from(layout.list.querySelectorAll('.custom-select-option'));
    expect(options.map((o) => [o.getAttribute('data-value'), o.classList.contains('selected')])).toEqual([
      ['single', false], ['dual', true], ['quad', false], ['paste', false],
    ]);
    expect(document.querySelector('#unrecognized-placement').parentElement.classList.contains('custom-select')).toBe(false);
  });

  test('one list open at a time; clicks elsewhere and on the trigger close it', () => {
    const { sort, layout } = setup();
    const isOpen = (x) => x.list.classList.contains('open');
    document.querySelector('.app-frame').style.transform = 'scale(0.5)';
    sort.trigger.click();
    expect(isOpen(sort)).toBe(true);
    expect(sort.list.style.position).toBe('fixed');
    expect(sort.list.style.fontSize).toBe('7px');
    layout.trigger.click();
    expect([isOpen(sort), isOpen(layout)]).toEqual([false, true]);
    expect(sort.list.style.position).toBe('');
    document.body.click();
    expect(isOpen(layout)).toBe(false);
    layout.trigger.click();
    layout.trigger.click();
    expect(isOpen(layout)).toBe(false);
    expect(layout.list.style.fontSize).toBe('');
  });

  test('choosing an option sets the select, fires its change handler and updates the trigger', () => {
    const { layout } = setup();
    const select = document.getElementById('layout-select');
    const seen = [];
    document.body.addEventListener('change', (e) => seen.push(e.target.value));
    layout.trigger.click();
    const quad = layout.list.querySelector('[data-value="quad"]');
    quad.click();
    expect(select.value).toBe('quad');
    expect(seen).toEqual(['quad']);
    expect(layout.trigger.querySelector('.trigger-value').textContent).toBe('A4纸４张发票');
    expect(quad.classList.contains('selected')).toBe(true);
    expect(layout.list.querySelectorAll('.selected').length).toBe(1);
    expect(layout.list.classList.contains('open')).toBe(false);
  });

  test('a disabled select shows on the trigger and does not open', async () => {
    const { ctx, sort } = setup();
    ctx.elements.sortField.disabled = true;
    await new Promise((r) => setTimeout(r, 0));
    expect(sort.trigger.classList.contains('is-disabled')).toBe(true);
    sort.trigger.click();
    expect(sort.list.classList.contains('open')).toBe(false);
    ctx.elements.sortField.disabled = false;
    await new Promise((r) => setTimeout(r, 0));
    expect(sort.trigger.classList.contains('is-disabled')).toBe(false);
  });
});

describe('drop overlay', () => {
  function setup() {
    const ctx = createTestContext({ files: { handleDroppedPaths: vi.fn(async () => {}) } });
    const calls = [];
    let dropCallback = null;
    const listeners = {};
    const win = {
      hostRuntime: {
        WindowSetAlwaysOnTop: (flag) => calls.push(flag),
        OnFileDrop: (callback, useDropTarget) => { dropCallback = callback; calls.push(['OnFileDrop', useDropTarget]); },
      },
      addEventListener: (type, fn) => { listeners[type] = fn; },
    };
    bindDropOverlay(ctx, win);
    const fire = (type, types) => {
      const event = { dataTransfer: { types }, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
      listeners[type](event);
      return event;
    };
    const shown = () => !ctx.elements.globalDropOverlay.classList.contains('hidden');
    return { ctx, calls, fire, shown, drop: (...args) => dropCallback(...args) };
  }

  test('only the first file drag enter and the last leave change the overlay and always-on-top', () => {
    const { calls, fire, shown } = setup();
    expect(calls).toEqual([['OnFileDrop', false]]);
    fire('dragenter', ['Files']);
    fire('dragenter', ['Files']);
    expect(shown()).toBe(true);
    expect(fire('dragover', ['Files']).defaultPrevented).toBe(true);
    fire('dragleave', ['Files']);
    expect(shown()).toBe(true);
    fire('dragleave', ['Files']);
    expect(shown()).toBe(false);
    expect(calls.slice(1)).toEqual([true, false]);
  });

  test('a queue row drag never shows the overlay', () => {
    const { fire, shown } = setup();
    fire('dragenter', ['text/plain']);
    expect(fire('dragover', ['text/plain']).defaultPrevented).toBe(false);
    expect(shown()).toBe(false);
  });

  test('a file drop hides the overlay and hands the paths to the import', async () => {
    const { ctx, calls, fire, shown, drop } = setup();
    fire('dragenter', ['Files']);
    await drop(10, 20, ['/tmp/a.pdf', '/tmp/folder']);
    expect(shown()).toBe(false);
    expect(calls.at(-1)).toBe(false);
    expect(ctx.services.files.handleDroppedPaths).toHaveBeenCalledWith(['/tmp/a.pdf', '/tmp/folder']);
    // the counter starts again from zero
    fire('dragenter', ['Files']);
    expect(shown()).toBe(true);
  });
});
