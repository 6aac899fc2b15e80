import { LangSwitcher } from "./lang-switcher";

export const VERSION_TEXT = `v${__KALVORA_VERSION__}`;

/** The footer of the signed-out and signed-in views. */
export function Footer() {
  return (
    <div class="app-footer">
      <LangSwitcher />
      <span class="version" role="paragraph">{VERSION_TEXT}</span>
    </div>
  );
}
