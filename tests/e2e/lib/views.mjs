// Which of the page's views is showing, as the tests tell them apart.
const VIEW = `return (() => {
  const main = document.querySelector('main.app');
  if (!main) return 'none';
  if (main.querySelector('.status-card')) return 'signed-in';
  if (main.querySelector('.sign-in-panel')) return 'signed-out';
  return 'loading';
})();`;

// 'signed-in', 'signed-out', 'loading', or 'none' before the page has drawn.
export const pageView = (session) => session.execute(VIEW);

export async function waitForView(session, want) {
  await session.waitFor(`${VIEW.replace(/^return /, 'const v = ')}\nreturn v === arguments[0];`, { args: [want] });
}
