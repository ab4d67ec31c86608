#!/usr/bin/env bash
# A real sync on this machine: a small sample tree with an ignore file and a
# nested directory is mirrored into a local destination twice; the second
# run has nothing to upload.
set -euo pipefail
build=${1:-build}
kestro="$build/bin/kestro"
demo="$PWD/.demo"
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/src/photos/2015" "$demo/src/notes"
printf 'jpeg bytes\n' > "$demo/src/photos/2015/beach.jpg"
printf 'more jpeg bytes\n' > "$demo/src/photos/2015/sunset one.jpg"
printf 'remember the milk\n' > "$demo/src/notes/todo.txt"
printf 'scratch\n' > "$demo/src/notes/draft.tmp"
printf '# keep editor leftovers out of the sync\n*.tmp\n' > "$demo/src/.kesignore"
cat > "$demo/task.json" <<JSON
{
  # where the files come from and where they go
  "src": "$demo/src",
  "dest": "$demo/dest",
  "deletable": 1,
  "debug_level": 1
}
JSON

echo "== task file"; cat "$demo/task.json"
echo; echo "== first run"
HOME="$demo/home" "$kestro" "$demo/task.json"
echo; echo "== second run (nothing changed, nothing uploaded)"
HOME="$demo/home" "$kestro" "$demo/task.json" 2>&1 | { grep -E 'Putting|Sync done' || true; }
echo; echo "== destination"
(cd "$demo/dest" && find . -type f | sort)
if diff -r -x .kesignore -x '*.tmp' "$demo/src" "$demo/dest" >/dev/null; then
  echo "destination mirrors the source (ignored files left out)"
else
  echo "destination differs from the source" >&2
  exit 1
fi
