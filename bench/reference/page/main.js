// Renders roughly what the program's signed-out view shows, built by script
// as a bundled page would: the logo, a line of text, the sign-in panel with
// its two buttons, and the footer with the version. Its `main.app` holds a
// `.sign-in-panel`, so the start-up trace waits for the same selector here
// as in the program.
import { filler } from './filler.js';

const el = (tag, className, ...children) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  node.append(...children);
  return node;
};

const SVG = 'http://www.w3.org/2000/svg';
const mark = document.createElementNS(SVG, 'svg');
mark.setAttribute('width', '16');
mark.setAttribute('height', '16');
mark.setAttribute('viewBox', '0 0 16 16');
mark.setAttribute('aria-hidden', 'true');
for (const [d, fill] of [
  ['M15.7 8.2c0-.6-.1-1.1-.2-1.6H8v3h4.3a3.7 3.7 0 0 1-1.6 2.4v2h2.6c1.5-1.4 2.4-3.4 2.4-5.8z', '#4285F4'],
  ['M8 16c2.2 0 4-.7 5.3-2l-2.6-2a4.8 4.8 0 0 1-7.2-2.5H.8v2.1A8 8 0 0 0 8 16z', '#34A853'],
  ['M3.5 9.5a4.8 4.8 0 0 1 0-3V4.4H.8a8 8 0 0 0 0 7.2l2.7-2.1z', '#FBBC05'],
  ['M8 3.2c1.2 0 2.3.4 3.2 1.2l2.3-2.3A8 8 0 0 0 .8 4.4l2.7 2.1A4.8 4.8 0 0 1 8 3.2z', '#EA4335'],
]) {
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', fill);
  mark.append(path);
}

const google = el('button', 'btn-google', mark, 'Continue with Google');
const email = el('button', 'btn-email', 'Sign in with email');
for (const b of [google, email]) b.type = 'button';

document.getElementById('root').append(
  el(
    'main',
    'app',
    el('h1', 'logo', el('span', 'logo-lead', 'Kal'), el('span', 'logo-tail', 'vora')),
    el('p', 'sign-in-desc', 'Sign in to start transcribing speech into any text field.'),
    el('div', 'sign-in-panel', google, el('div', 'divider', el('span', '', 'or')), email),
    el('div', 'app-footer', el('span', 'version', 'v0.1.0')),
  ),
);
filler();
// The end-to-end harness waits for this mark, as it does in the program.
document.documentElement.dataset.firstDisplay = 'done';
