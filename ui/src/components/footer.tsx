export const VERSION_TEXT = "v0.1.0";

/** The footer of the signed-out and signed-in views. */
export function Footer() {
  // The language switcher will be the footer's first element, before the version.
  return (
    <div class="app-footer">
      <span class="version">{VERSION_TEXT}</span>
    </div>
  );
}
