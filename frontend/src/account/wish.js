// Wish dialog: a feature wish of at least ten characters with an optional phone number,
// sent to the service through the host.
import './wish.css';
import { errorText } from '../workspace/utils.js';

export const WISH_MIN_LENGTH = 10;
export const WISH_SUCCESS_MESSAGE = '感谢你的反馈，功能心愿已提交！';
export const WISH_FAILURE_PREFIX = '提交失败：';

// The page counts UTF-16 code units; the host counts code points and has the last word.
export function isWishLongEnough(feature) {
  return String(feature ?? '').trim().length >= WISH_MIN_LENGTH;
}

export function createWishService(ctx) {
  const { elements, apis, services } = ctx;
  let busy = false;

  function setSubmitEnabled(enabled) {
    if (elements.wishSubmitButton) elements.wishSubmitButton.disabled = !enabled;
  }

  function reset() {
    if (elements.wishFeatureInput) elements.wishFeatureInput.value = '';
    if (elements.wishPhoneInput) elements.wishPhoneInput.value = '';
    busy = false;
    setSubmitEnabled(true);
  }

  function openWishModal() {
    reset();
    elements.wishModal?.classList.remove('hidden');
  }

  function closeWishModal() {
    reset();
    elements.wishModal?.classList.add('hidden');
  }

  async function submitWish() {
    if (busy) return;
    const feature = String(elements.wishFeatureInput?.value ?? '').trim();
    const phone = String(elements.wishPhoneInput?.value ?? '').trim();
    if (!isWishLongEnough(feature)) return;

    busy = true;
    setSubmitEnabled(false);
    try {
      await apis.SubmitWish(feature, phone);
    } catch (error) {
      services.notice.error(`${WISH_FAILURE_PREFIX}${errorText(error)}`);
      busy = false;
      setSubmitEnabled(true);
      return;
    }
    services.notice.success(WISH_SUCCESS_MESSAGE);
    closeWishModal();
  }

  return { openWishModal, closeWishModal, submitWish };
}
