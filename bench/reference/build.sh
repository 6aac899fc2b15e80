#!/usr/bin/env bash
# Builds the reference window into OUT (default build-bench/reference) and
# prints the binary's path. PAGE_BYTES sets the size of the page it serves
# (index, style and scripts together), so that it can match the program's
# page; the script filler makes up the difference with code the engine has to
# parse, not with a comment it could skip.
#   bench/reference/build.sh [OUT] [PAGE_BYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${1:-$repo/build-bench/reference}
page_bytes=${2:-20000}
mkdir -p "$out/page"
cp "$here"/page/* "$out/page/"

fixed=$(cat "$out"/page/index.html "$out"/page/style.css "$out"/page/main.js | wc -c)
want=$(( page_bytes > fixed + 200 ? page_bytes - fixed : 200 ))
awk -v want="$want" 'BEGIN {
  body = "export function filler() { return table.length; }\nconst table = [\n";
  i = 0;
  while (length(body) < want - 3) {
    body = body sprintf("  (a, b) => { const k%d = a * %d + b; return k%d > %d ? String(k%d) : [k%d, a, b].join(\"-\"); },\n", i, i, i, i * 7, i, i);
    i++;
  }
  printf "%s];\n", substr(body, 1, want - 3) > "/dev/stdout";
}' > "$out/page/filler.js.tmp"
# The cut above may split the last entry: end the array on a whole one.
sed -i '$ d' "$out/page/filler.js.tmp"
printf '];\n' >> "$out/page/filler.js.tmp"
mv "$out/page/filler.js.tmp" "$out/page/filler.js"

{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources><gresource prefix="/app/kalvora/reference/page">'
  for f in index.html style.css main.js filler.js; do echo "<file>$f</file>"; done
  echo '</gresource></gresources>'
} > "$out/page.gresource.xml"
glib-compile-resources --sourcedir="$out/page" --generate-source --c-name reference_page \
  --target="$out/page_resource.c" "$out/page.gresource.xml"

stamp="$out/.inputs"
inputs=$(cat "$here/reference.c" "$out/page_resource.c" | sha256sum | cut -d' ' -f1)
if [ ! -x "$out/reference" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$inputs" ]; then
  # shellcheck disable=SC2046
  cc -std=c11 -O2 -Wall -Wextra -o "$out/reference" "$here/reference.c" "$out/page_resource.c" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  echo "$inputs" > "$stamp"
fi
echo "$out/reference"
