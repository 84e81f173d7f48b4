// The customer-service contact card in the side panel.
export function bindServiceCard(elements, doc = document) {
  const button = elements.serviceEntryButton;
  const card = elements.serviceCard;
  if (!button || !card) return;

  button.addEventListener('click', (event) => {
    event.stopPropagation();
    card.classList.toggle('hidden');
  });
  elements.serviceCardCloseButton?.addEventListener('click', () => {
    card.classList.add('hidden');
  });
  doc.addEventListener('click', (event) => {
    if (card.classList.contains('hidden')) return;
    const target = event.target;
    if (target instanceof Node && (card.contains(target) || button.contains(target))) return;
    card.classList.add('hidden');
  });
}
