// The tests' own text window (textwin.c): what was typed into it, exactly as
// the window got it, and the key presses that reached it.
import { spawn } from 'node:child_process';
import { cHelper, poll } from './x11.mjs';

export class TextWindow {
  constructor(child) {
    this.child = child;
    this.id = null;
    this.text = '';
    this.keys = [];
    this.changes = []; // {text, at}: every content, with its wall-clock time
    this.keyTimes = []; // {key, at}
    this.ready = new Promise((resolve, reject) => {
      let buffered = '';
      child.stdout.on('data', (chunk) => {
        buffered += chunk.toString();
        let nl;
        while ((nl = buffered.indexOf('\n')) >= 0) {
          const [kind, value = '', at] = buffered.slice(0, nl).split(' ');
          buffered = buffered.slice(nl + 1);
          if (kind === 'ready') {
            this.id = value;
            resolve(this);
          } else if (kind === 'text') {
            this.text = Buffer.from(value, 'base64').toString('utf8');
            this.changes.push({ text: this.text, at: Number(at) });
          } else if (kind === 'key') {
            this.keys.push(value);
            this.keyTimes.push({ key: value, at: Number(at) });
          }
        }
      });
      child.once('exit', (code) => reject(new Error(`the text window exited (${code})`)));
    });
  }

  // The content once it has been `want` (or whatever it is after the time).
  waitForText(want, timeoutMs = 10000) {
    return poll(
      async () => this.text,
      (text) => text === want,
      { timeoutMs },
    );
  }

  close() {
    this.child.kill();
  }
}

export async function openTextWindow(desktop, profile) {
  const bin = await cHelper('textwin', ['gtk+-3.0']);
  const child = spawn(bin, [], { env: desktop.envFor(profile ?? desktop.profile), stdio: ['ignore', 'pipe', 'inherit'] });
  desktop.track(child);
  const win = new TextWindow(child);
  await win.ready;
  return win;
}
