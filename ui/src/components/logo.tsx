/** The product name, never translated; the two spans touch so it reads as one word. */
export function Logo() {
  return (
    <h1 class="logo">
      <span class="logo-lead">Kal</span><span class="logo-tail">vora</span>
    </h1>
  );
}
