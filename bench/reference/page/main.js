// Renders roughly what the program's first view shows: a header with the
// logo and version and one card, built by script as a bundled page would.
import { filler } from './filler.js';

const app = document.getElementById('app');
const shell = document.createElement('div');
shell.className = 'shell';
const header = document.createElement('div');
header.className = 'header';
const logo = document.createElement('h1');
logo.className = 'logo';
logo.textContent = 'Kalvora';
const version = document.createElement('span');
version.className = 'version';
version.textContent = 'v0.1.0';
header.append(logo, version);
const card = document.createElement('div');
card.className = 'card';
const dot = document.createElement('span');
dot.className = 'status-dot';
card.append(dot, document.createTextNode(' Ready'));
shell.append(header, card);
app.append(shell);
filler();
document.documentElement.dataset.firstDisplay = 'done';
