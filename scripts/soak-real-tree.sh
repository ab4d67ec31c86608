#!/usr/bin/env bash
# Watch mode on a real tree nobody here wrote: Debian's kernel source
# package (linux-source), mirrored at once into a local directory and a
# bucket on the emulator while it is extracted into the watched source,
# churned (directories renamed, removed and brought back, files appended to,
# a git repository made and packed inside it) and at last removed with its
# root. After the churn both destinations must equal the source; after the
# root's removal kestrod must have stopped with status 3 and deleted nothing.
#
#   scripts/soak-real-tree.sh [BUILD_DIR] [CHURN_SECONDS]
#
# Needs the package (apt-get install linux-source); prints what it measured.
set -euo pipefail
build=${1:-build}
churn=${2:-120}
case $build in /*) bin="$build/bin" ;; *) bin="$PWD/$build/bin" ;; esac
tarball=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | head -1)
[ -n "$tarball" ] || { echo "no /usr/src/linux-source-*.tar.xz: apt-get install linux-source" >&2; exit 2; }

work=$(mktemp -d /tmp/kestro-realtree-XXXXXX)
home="$work/home" src="$work/src" dest="$work/dest" pristine="$work/pristine"
mkdir -p "$home" "$src" "$pristine" "$work/emu"
cleanup() {
  [ -n "${kpid:-}" ] && kill "$kpid" 2>/dev/null || true
  [ -n "${epid:-}" ] && kill "$epid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

echo "== extracting $tarball (outside the watch)"
tar -xJf "$tarball" -C "$pristine"
tree=$(ls "$pristine")
echo "   $(find "$pristine" -type f | wc -l) files"

"$bin/vanto-emu" --root "$work/emu" --account soak-ak:soak-sk > "$work/emu.out" &
epid=$!
for _ in $(seq 50); do grep -q listening "$work/emu.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/emu.out")
cat > "$work/task.json" <<JSON
{
  "src": "$src",
  "dest": "$dest;vanto:access_key=soak-ak&secret_key=soak-sk&bucket=b&rs_host=$url&up_host=$url",
  "deletable": 1,
  "rescan_interval": 0,
  "debug_level": 2
}
JSON
HOME="$home" "$bin/kestrod" "$work/task.json" > "$work/kestrod.out" 2> "$work/kestrod.err" &
kpid=$!
for _ in $(seq 100); do grep -q "status on" "$work/kestrod.out" 2>/dev/null && break; sleep 0.1; done
status=$(sed -n 's/^status on //p' "$work/kestrod.out")

# Idle: nothing in progress or waiting for three checks in a row.
idle() {
  local quiet=0
  for _ in $(seq 1800); do
    if curl -s "$status/info" | python3 -c '
import json, sys
i = json.load(sys.stdin)
sys.exit(0 if not i["doing"] and i["waiting"]["len"] == 0 and i["failing"] == 0 else 1)'; then
      quiet=$((quiet + 1)); [ $quiet -ge 3 ] && return 0
    else
      quiet=0
    fi
    sleep 1
  done
  echo "kestrod did not become idle" >&2; return 1
}

compare() {
  local what=$1
  # Files are synced, not directories: a directory that holds no file
  # (git makes a few) is no difference.
  diff -r "$src" "$dest" > "$work/diff.txt" 2>&1 || true
  while IFS= read -r line; do
    if [[ "$line" =~ ^Only\ in\ (.*):\ (.*)$ ]]; then
      p="${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
      [ -d "$p" ] && [ -z "$(find -L "$p" -type f -print -quit)" ] && continue
    fi
    echo "$line"
  done < "$work/diff.txt" > "$work/diff-files.txt"
  if [ ! -s "$work/diff-files.txt" ]; then
    echo "   $what: local destination equals the source (files and contents)"
  else
    echo "   $what: local destination DIFFERS: $(wc -l < "$work/diff-files.txt") lines"; head "$work/diff-files.txt"
    fail=1
  fi
  curl -s "$url/_emu/list?bucket=b" > "$work/list.json"
  if python3 - "$src" "$work/list.json" <<'PY'
import json, os, sys
src, listing = sys.argv[1], sys.argv[2]
want = {}
for d, dirs, files in os.walk(src, followlinks=True):
    for f in files:
        p = os.path.join(d, f)
        if os.path.isfile(p):
            want[os.path.relpath(p, src)] = os.path.getsize(p)
have = {o["key"]: o["fsize"] for o in json.load(open(listing))}
missing = [k for k in want if have.get(k) != want[k]]
extra = [k for k in have if k not in want]
print("   bucket: %d objects, %d missing or of another size, %d extra" % (len(have), len(missing), len(extra)))
for k in (missing + extra)[:10]: print("     ", k)
sys.exit(1 if missing or extra else 0)
PY
  then :; else fail=1; fi
}

fail=0
t0=$(date +%s)
echo "== copying the tree into the watched source"
cp -a "$pristine/$tree" "$src/"
idle
echo "   synced in $(( $(date +%s) - t0 )) s"
compare "after the copy"

echo "== churning for $churn s"
end=$(( $(date +%s) + churn ))
mapfile -t dirs < <(cd "$src/$tree" && find . -mindepth 2 -maxdepth 3 -type d | head -400)
mapfile -t files < <(cd "$src/$tree" && find . -type f -name '*.c' | head -4000)
ops=0
set +e  # an operation that meets another's leftovers is no reason to stop
(cd "$src/$tree" && git init -q && git add -A && git -c user.email=s@k -c user.name=soak commit -qm one) &
gitpid=$!
while [ "$(date +%s)" -lt "$end" ]; do
  d=${dirs[$((RANDOM % ${#dirs[@]}))]}
  f=${files[$((RANDOM % ${#files[@]}))]}
  case $((RANDOM % 5)) in
    0) [ -d "$src/$tree/$d" ] && mv "$src/$tree/$d" "$src/$tree/$d.moved" && mv "$src/$tree/$d.moved" "$src/$tree/$d" ;;
    1) [ -d "$src/$tree/$d" ] && rm -rf "$src/$tree/$d" && cp -a "$pristine/$tree/$d" "$src/$tree/$d" ;;
    2) [ -f "$src/$tree/$f" ] && echo "/* soak $ops */" >> "$src/$tree/$f" ;;
    3) head -c $((RANDOM * 64)) /dev/urandom > "$src/$tree/soak-$((RANDOM % 20)).bin" ;;
    4) rm -f "$src/$tree/soak-$((RANDOM % 20)).bin" ;;
  esac
  ops=$((ops + 1))
done
wait $gitpid || true
(cd "$src/$tree" && git gc -q) || true
set -e
idle
echo "   $ops operations and a git commit and gc inside the tree"
compare "after the churn"

echo "== kestrod"
grep -E 'VmHWM|VmRSS' "/proc/$kpid/status" | sed 's/^/   /'
echo "   CPU seconds: $(awk '{printf "%.1f", ($14 + $15) / 100}' "/proc/$kpid/stat")"
curl -s "$status/metrics" | grep -E '^kestro_(uploaded|deleted|failures|source_changed|sent)' | sed 's/^/   /'

echo "== removing the whole tree with its root"
count_before=$(find "$dest" -type f | wc -l)
objects_before=$(curl -s "$url/_emu/list?bucket=b" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
rm -rf "$src"
st=0; wait $kpid || st=$?; kpid=
count_after=$(find "$dest" -type f | wc -l)
objects_after=$(curl -s "$url/_emu/list?bucket=b" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "   exit status $st; local $count_before -> $count_after files; bucket $objects_before -> $objects_after objects"
[ "$st" = 3 ] && [ "$count_before" = "$count_after" ] && [ "$objects_before" = "$objects_after" ] || fail=1
grep -E 'ERROR' "$work/kestrod.err" | tail -3 | sed 's/^/   /'
[ $fail = 0 ] && echo "== real-tree soak: PASS" || { echo "== real-tree soak: FAIL"; exit 1; }
