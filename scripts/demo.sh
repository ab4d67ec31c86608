#!/usr/bin/env bash
# A real sync on this machine: vanto-emu (the local emulator of the cloud
# service) is started on a free loopback port, a small sample tree with an
# ignore file and a nested directory is mirrored into a bucket twice (the
# second run has nothing to upload), the bucket is listed, and the emulator
# is stopped.
set -euo pipefail
build=${1:-build}
bin="$PWD/$build/bin"
demo="$PWD/.demo"
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/emu" "$demo/src/photos/2015" "$demo/src/notes"
printf 'jpeg bytes\n' > "$demo/src/photos/2015/beach.jpg"
head -c $((5 * 1024 * 1024)) /dev/urandom > "$demo/src/photos/2015/sunset one.jpg"
printf 'remember the milk\n' > "$demo/src/notes/todo.txt"
printf 'scratch\n' > "$demo/src/notes/draft.tmp"
printf '# keep editor leftovers out of the sync\n*.tmp\n' > "$demo/src/.kesignore"

"$bin/vanto-emu" --root "$demo/emu" --account demo-ak:demo-sk > "$demo/emu.out" &
emu_pid=$!
trap 'kill $emu_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening "$demo/emu.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/emu.out")
echo "== emulator at $url"

cat > "$demo/task.json" <<JSON
{
  # a bucket on the local emulator; the secret key stays out of the log
  "src": "$demo/src",
  "dest": "vanto:access_key=demo-ak&secret_key=demo-sk&bucket=photos&key_prefix=backup/&rs_host=$url&up_host=$url",
  "deletable": 1,
  "debug_level": 1
}
JSON
echo "== task file"; cat "$demo/task.json"
echo; echo "== first run"
HOME="$demo/home" "$bin/kestro" "$demo/task.json"
echo; echo "== second run (nothing changed, nothing uploaded)"
HOME="$demo/home" "$bin/kestro" "$demo/task.json" 2>&1 | { grep -E 'Putting|Sync done' || true; }
echo; echo "== bucket 'photos' on the emulator (key, size, content etag)"
curl -s "$url/_emu/list?bucket=photos" | python3 -c '
import json, sys
for o in json.load(sys.stdin):
    print("  %-32s %9d  %s" % (o["key"], o["fsize"], o["hash"]))'
kill $emu_pid; wait $emu_pid 2>/dev/null || true
trap - EXIT
echo "== emulator stopped"
