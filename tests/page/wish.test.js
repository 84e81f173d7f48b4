// @vitest-environment happy-dom
import { describe, expect, test, vi } from 'vitest';
import { createWishService } from '../../frontend/src/account/wish.js';
import { createTestContext } from './support/workspace-dom.js';

function setup(submit = vi.fn(async () => undefined)) {
  const notice = { success: vi.fn(), error: vi.fn() };
  const ctx = createTestContext({ notice });
  ctx.apis = { SubmitWish: submit };
  const wish = createWishService(ctx);
  const { wishModal, wishFeatureInput, wishPhoneInput, wishSubmitButton } = ctx.elements;
  wish.openWishModal();
  const type = (feature, phone = '') => {
    wishFeatureInput.value = feature;
    wishPhoneInput.value = phone;
  };
  const open = () => !wishModal.classList.contains('hidden');
  return { ctx, wish, notice, submit, type, open, feature: wishFeatureInput, button: wishSubmitButton };
}

describe('wish submission', () => {
  test.each([
    ['nine Chinese characters with blanks', '  增加发票查验功能吧  ', null],
    ['ten characters with blanks, sent trimmed', '\u3000 增加OFD转PDF功能 \n', '增加OFD转PDF功能'],
    ['five characters outside the BMP count as ten units here', '😀😀😀😀😀', '😀😀😀😀😀'],
  ])('%s', async (_, typed, sent) => {
    const { wish, submit, notice, type } = setup();
    type(typed, ' 13800000000 ');
    await wish.submitWish();
    if (sent === null) {
      expect(submit).not.toHaveBeenCalled();
      expect(notice.success).not.toHaveBeenCalled();
      expect(notice.error).not.toHaveBeenCalled();
    } else {
      expect(submit).toHaveBeenCalledWith(sent, '13800000000');
    }
  });

  test('a second press while sending does nothing; success thanks, closes and empties the dialog', async () => {
    let finish;
    const { wish, submit, notice, type, open, feature, button } = setup(vi.fn(() => new Promise((r) => { finish = r; })));
    type('希望支持批量导出为图片格式');
    const first = wish.submitWish();
    expect(button.disabled).toBe(true);
    await wish.submitWish();
    expect(submit).toHaveBeenCalledTimes(1);
    finish();
    await first;
    expect(notice.success).toHaveBeenCalledWith('感谢你的反馈，功能心愿已提交！');
    expect(open()).toBe(false);
    wish.openWishModal();
    expect([feature.value, button.disabled]).toEqual(['', false]);
  });

  test('a failure keeps the typed text and enables the button again', async () => {
    const { wish, notice, type, open, feature, button } = setup(vi.fn(async () => { throw '期望功能至少需要10个字'; }));
    type('😀😀😀😀😀');
    await wish.submitWish();
    expect(notice.error).toHaveBeenCalledWith('提交失败：期望功能至少需要10个字');
    expect([open(), feature.value, button.disabled]).toEqual([true, '😀😀😀😀😀', false]);
  });
});
