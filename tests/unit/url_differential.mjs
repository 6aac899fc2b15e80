// Reads {"urls": [...], "forms": [...]} as JSON on standard input and prints
// how Node's WHATWG URL and URLSearchParams read each entry, in the same order.
import { readFileSync } from 'node:fs';

const { urls = [], forms = [] } = JSON.parse(readFileSync(0, 'utf8'));

const parsed = urls.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { ok: false };
  }
  return {
    ok: true,
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    pairs: [...url.searchParams],
  };
});

const decoded = forms.map((input) => [...new URLSearchParams(input)]);

process.stdout.write(JSON.stringify({ urls: parsed, forms: decoded }));
