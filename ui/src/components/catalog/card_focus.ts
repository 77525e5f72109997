// The card a listing was left by: coming back to the listing puts the keyboard focus on it again.

let opened: { path: string; id: string } | null = null;

/** Called as a card opens its item, with the listing's path. */
export function remember_opened_card(path: string, id: string): void {
  opened = { path, id };
}

/** The card to focus on arriving at the listing at `path`, once; null when the last card was elsewhere. */
export function take_opened_card(path: string): string | null {
  const found = opened?.path === path ? opened.id : null;
  opened = null;
  return found;
}
