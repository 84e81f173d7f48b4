// Wish dialog. Opening and closing work; sending is not wired yet.
export function createWishService(ctx) {
  const { elements } = ctx;

  function reset() {
    if (elements.wishFeatureInput) elements.wishFeatureInput.value = '';
    if (elements.wishPhoneInput) elements.wishPhoneInput.value = '';
  }

  return {
    openWishModal() {
      reset();
      elements.wishModal?.classList.remove('hidden');
    },
    closeWishModal() {
      reset();
      elements.wishModal?.classList.add('hidden');
    },
    submitWish: async () => {},
  };
}
