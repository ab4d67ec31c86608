#!/usr/bin/env bash
# Benchmarks: kestro beside reference tools, measured in the same run on the
# same warm data. Prints wall time, CPU time (user+system), peak memory and
# the ratio kestro / reference for each figure.
#   BENCH_SMALL_FILES (default 100000), BENCH_BIG_MB (default 1024)
#   BENCH_SECTIONS: which parts run (default "etag local publish cloud wan width duplicates
#     growing renames swaps bwlimit batches")
#   BENCH_SWAP_FILES: files in each of the two directories "swaps" swaps (default 10000);
#   BENCH_RENAME_MEM_FILES: files of the directory renamed five times for kestrod's
#     memory (default 50000)
#   BENCH_BATCH_FILES: files of the "batches" section (default 10000)
#   BENCH_MILLION: a tree of that many files for the "million" section
#     (default 1000000; the section runs only when named in BENCH_SECTIONS,
#     it takes a long while and several GB)
set -euo pipefail
build=${1:-build-release}
bin="$PWD/$build/bin"
work="$PWD/.bench"
small_files=${BENCH_SMALL_FILES:-100000}
big_mb=${BENCH_BIG_MB:-1024}
sections=" ${BENCH_SECTIONS:-etag local publish cloud wan width duplicates growing renames swaps bwlimit batches} "
million=${BENCH_MILLION:-1000000}
mkdir -p "$work"
want() { [[ "$sections" == *" $1 "* ]]; }

# measure NAME CMD... -> sets W (wall s), C (cpu s), M (peak KiB); best wall of $REPS
REPS=${REPS:-3}
measure() {
  local best_w="" best_c="" best_m=""
  for _ in $(seq "$REPS"); do
    [ -n "${PREP:-}" ] && eval "$PREP"
    # Start each run without another run's dirty pages still being written.
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" "$@" >/dev/null 2>"$work/stderr.out" || {
      echo "command failed: $*" >&2; tail -5 "$work/stderr.out" >&2; exit 1; }
    read -r w u s m < "$work/time.out"
    c=$(echo "$u + $s" | bc -l)
    if [ -z "$best_w" ] || (( $(echo "$w < $best_w" | bc -l) )); then
      best_w=$w; best_c=$c; best_m=$m
    fi
  done
  W=$best_w; C=$best_c; M=$best_m
}
ratio() { if (( $(echo "$2 > 0" | bc -l) )); then printf '%.2f' "$(echo "$1 / $2" | bc -l)"; else echo "n/a"; fi; }
row() { printf '%-44s %8.2fs %8.2fs %10d KiB\n' "$1" "$2" "$3" "$4"; }

big="$work/big.bin"
ensure_big() {
  if [ ! -f "$big" ] || [ "$(stat -c %s "$big")" -ne $((big_mb * 1024 * 1024)) ]; then
    head -c $((big_mb * 1024 * 1024)) /dev/urandom > "$big"
  fi
}
if want etag; then
ensure_big
echo "== content etag of a ${big_mb} MiB file (warm)"
cat "$big" > /dev/null
measure openssl dgst -sha1 "$big"; ow=$W; oc=$C; om=$M
row "openssl dgst -sha1" "$ow" "$oc" "$om"
measure "$bin/etag_bench" "$big"; kw=$W; kc=$C; km=$M
row "kestro etag" "$kw" "$kc" "$km"
echo "etag throughput: $(printf '%.0f' "$(echo "$big_mb / $kw" | bc -l)") MiB/s, openssl $(printf '%.0f' "$(echo "$big_mb / $ow" | bc -l)") MiB/s, ratio (kestro/openssl throughput) $(ratio "$ow" "$kw")"
small="$work/small.bin"; head -c $((16 * 1024 * 1024)) /dev/urandom > "$small"
measure "$bin/etag_bench" "$small"
echo "peak memory: ${km} KiB for ${big_mb} MiB, ${M} KiB for 16 MiB (independent of size)"
fi

kestro_task() {  # src dest home -> task file path
  mkdir -p "$3"
  printf '{"src": "%s", "dest": "%s", "debug_level": 1}\n' "$1" "$2" > "$3/task.json"
  echo "$3/task.json"
}

# make_tree DIR N: N files of 1 to 4096 random bytes, 100 to a directory.
make_tree() {
  [ -f "$1/.complete-$2" ] && return
  rm -rf "$1"
  python3 - "$1" "$2" <<'PY'
import os, sys, random
root, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
per_dir = 100
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // (per_dir * 100)), "s%03d" % ((i // per_dir) % 100))
    if i % per_dir == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file-%06d.dat" % i), "wb") as f:
        f.write(os.urandom(random.randint(1, 4096)))
open(os.path.join(root, ".complete-%d" % n), "w").close()
PY
}

# The local sections run every tool on the same two cores (where there are
# two): kestro's workers then share what cp and rsync have, and CPU time is
# not inflated by spinning on cores the others never get.
PIN=()
if command -v taskset > /dev/null && [ "$(nproc)" -ge 2 ]; then PIN=(taskset -c 0,1); fi

if want local; then
echo
echo "== local sync: ${small_files} small files (pinned: ${PIN[*]:-no})"
tree="$work/tree-small"
make_tree "$tree" "$small_files"
bigtree="$work/tree-big"
if [ ! -d "$bigtree" ]; then
  mkdir -p "$bigtree"
  for i in 1 2 3 4; do head -c $((256 * 1024 * 1024)) /dev/urandom > "$bigtree/large-$i.bin"; done
fi

bench_tree() {
  local name=$1 src=$2
  find "$src" -type f -exec cat {} + > /dev/null  # warm
  REPS=3 measure "${PIN[@]}" find "$src" -printf '%s %T@ %p\n'; row "$name: find -printf (scan floor)" "$W" "$C" "$M"
  local fw=$W

  # First syncs into a fresh destination, best of two, kestro first so no
  # other tool's leftovers weigh on it or the other way round.
  REPS=2
  local home="$work/home-$name"
  PREP="rm -rf '$work/dst-kestro' '$home'; task=\$(kestro_task '$src' '$work/dst-kestro' '$home')"
  measure "${PIN[@]}" env HOME="$home" "$bin/kestro" "$home/task.json"; kw=$W; kc=$C; km=$M
  PREP="rm -rf '$work/dst-rsync'"; measure "${PIN[@]}" rsync -a "$src/" "$work/dst-rsync/"; rw=$W; rc=$C; rm_=$M
  PREP="rm -rf '$work/dst-cp'"; measure "${PIN[@]}" cp -a "$src/" "$work/dst-cp"; pw=$W; pc=$C; pm=$M
  PREP="rm -rf '$work/dst-rclone'"; measure "${PIN[@]}" rclone sync --config /dev/null "$src" "$work/dst-rclone"; cw=$W; cc=$C; cm=$M
  # No-change re-runs over the synced destinations.
  REPS=3
  PREP=""
  measure "${PIN[@]}" env HOME="$home" "$bin/kestro" "$home/task.json"; knw=$W; knc=$C; knm=$M
  measure "${PIN[@]}" rsync -a "$src/" "$work/dst-rsync/"; rnw=$W; rnc=$C; rnm=$M
  measure "${PIN[@]}" rclone sync --config /dev/null "$src" "$work/dst-rclone"; cnw=$W; cnc=$C; cnm=$M
  diff -r "$src" "$work/dst-kestro" > /dev/null || { echo "kestro destination differs!" >&2; exit 1; }
  unset PREP

  row "$name: cp -a, first sync" "$pw" "$pc" "$pm"
  row "$name: rsync -a, first sync" "$rw" "$rc" "$rm_"
  row "$name: rclone sync, first sync" "$cw" "$cc" "$cm"
  row "$name: kestro, first sync" "$kw" "$kc" "$km"
  row "$name: rsync -a, no change" "$rnw" "$rnc" "$rnm"
  row "$name: rclone sync, no change" "$cnw" "$cnc" "$cnm"
  row "$name: kestro, no change" "$knw" "$knc" "$knm"
  echo "$name ratios (kestro / reference, wall): first sync vs cp -a $(ratio "$kw" "$pw"), vs rsync $(ratio "$kw" "$rw"), vs rclone $(ratio "$kw" "$cw"); no change vs rsync $(ratio "$knw" "$rnw"), vs rclone $(ratio "$knw" "$cnw"), vs find $(ratio "$knw" "$fw")"
  echo "$name ratios (kestro / reference, CPU): first sync vs cp -a $(ratio "$kc" "$pc") (target <= 1.2), vs rsync $(ratio "$kc" "$rc"); wall vs cp -a $(ratio "$kw" "$pw") (target <= 0.85)"
}
export -f kestro_task
bench_tree small "$tree"
echo
echo "== local sync: 4 files of 256 MiB"
bench_tree large "$bigtree"
# Package markers, lock files, placeholders: a file costs its names and
# metadata only.
emptytree="$work/tree-empty"
if [ ! -f "$emptytree/.complete-10000" ]; then
  rm -rf "$emptytree"
  for d in $(seq -w 0 99); do
    mkdir -p "$emptytree/d$d"
    (cd "$emptytree/d$d" && touch $(seq -f "e%03g" 0 99))
  done
  touch "$emptytree/.complete-10000"
fi
echo
echo "== local sync: 10000 empty files"
bench_tree empty "$emptytree"
fi

if want publish; then
# The ways a finished copy can appear in its directory, the copy itself the
# same for all: as this user, and as an unprivileged one where this is root.
pub_files=$(( small_files < 20000 ? small_files : 20000 ))
tree="$work/tree-publish"
make_tree "$tree" "$pub_files"
echo
echo "== publishing a finished copy: ${pub_files} small files (pinned: ${PIN[*]:-no})"
for who in "$(id -un)" nobody; do
  as=()
  if [ "$who" = nobody ]; then
    { [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; } || continue
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  dest="$work/publish-$who"
  for mode in direct proc fd rename; do
    PREP="rm -rf '$dest'; mkdir -p '$dest'; chmod 777 '$dest'"
    REPS=3 measure "${PIN[@]}" "${as[@]}" "$bin/publish_bench" "$mode" "$tree" "$dest/out" "$pub_files"
    row "as $who: $mode" "$W" "$C" "$M"
  done
  unset PREP
done
echo "direct: the final name written into (half-written while it is written); proc, fd: an unnamed file linked by /proc or by its descriptor; rename: a named temporary renamed over the name"
fi

# make_4k_tree DIR N PER_DIR: N files of 4 KiB, PER_DIR to a directory.
make_4k_tree() {
  [ -f "$1/.complete-$2" ] && return
  rm -rf "$1"
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(os.urandom(4096))
open(os.path.join(root, ".complete-%d" % n), "w").close()
PY
}

# wait_idle STATUS_URL: until kestrod has nothing in progress or waiting at
# two looks in a row, 0.2 s apart (at most 10 min).
wait_idle() {
  local quiet=0
  for _ in $(seq 3000); do
    if curl -s "$1/info" | python3 -c 'import json,sys; i=json.load(sys.stdin); sys.exit(0 if not i["doing"] and i["waiting"]["len"] == 0 else 1)'; then
      quiet=$((quiet + 1)); [ $quiet -ge 2 ] && return
    else quiet=0; fi
    sleep 0.2
  done
}

# wait_uploaded STATUS N: until kestrod has uploaded N files (the status may
# look idle for a moment while the first scan still runs).
wait_uploaded() {
  for _ in $(seq 3000); do
    [ "$(curl -s "$1/metrics" | sed -n 's/^kestro_uploaded_files_total //p')" = "$2" ] && return
    sleep 0.2
  done
}

# start_kestrod HOME TASK -> kestrod on HOME/TASK, its output in HOME/out and
# HOME/err; sets kpid and status (its status address)
start_kestrod() {
  HOME="$1" "$bin/kestrod" "$1/$2" > "$1/out" 2> "$1/err" &
  kpid=$!
  for _ in $(seq 100); do grep -q "status on" "$1/out" 2>/dev/null && break; sleep 0.1; done
  status=$(sed -n 's/^status on //p' "$1/out")
}

# start_emu ROOT [ARGS...] -> sets url, emu_wrapper (peak memory in ROOT.mem)
start_emu() {
  local root=$1; shift
  rm -rf "$root"; mkdir -p "$root"
  /usr/bin/time -f "%M" -o "$root.mem" "$bin/vanto-emu" --root "$root" --account bench-ak:bench-sk "$@" > "$root.out" 2>/dev/null &
  emu_wrapper=$!
  for _ in $(seq 50); do grep -q listening "$root.out" 2>/dev/null && break; sleep 0.1; done
  url=$(sed -n 's/^listening on //p' "$root.out")
}
stop_emu() {
  kill "$(pgrep -P $emu_wrapper)" 2>/dev/null || true
  wait $emu_wrapper 2>/dev/null || true
}

if want cloud; then
ensure_big
echo
echo "== cloud: kestro against vanto-emu on loopback"
emu_root="$work/emu-root"
start_emu "$emu_root"
token=$(python3 - "$url" <<'PY'
import base64, hmac, hashlib, json, time, sys
enc = base64.urlsafe_b64encode(json.dumps({"scope": "bench", "deadline": int(time.time()) + 3600}).encode()).decode()
sign = base64.urlsafe_b64encode(hmac.new(b"bench-sk", enc.encode(), hashlib.sha1).digest()).decode()
print("bench-ak:" + sign + ":" + enc)
PY
)
REPS=3
PREP=""
measure curl -s -f -o /dev/null -F "token=$token" -F key=curl-big -F "file=@$big" "$url/"; cw=$W; cc=$C; cm=$M
row "curl -F form POST, ${big_mb} MiB" "$cw" "$cc" "$cm"
one="$work/cloud-one"; rm -rf "$one"; mkdir -p "$one"; ln -f "$big" "$one/big.bin" 2>/dev/null || cp "$big" "$one/big.bin"
dest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=bench&rs_host=$url&up_host=$url"
PREP="rm -rf '$work/home-cloud1'; mkdir -p '$work/home-cloud1'; printf '{\"src\": \"%s\", \"dest\": \"%s\", \"debug_level\": 1}' '$one' '$dest' > '$work/home-cloud1/task.json'"
measure env HOME="$work/home-cloud1" "$bin/kestro" "$work/home-cloud1/task.json"; kw=$W; kc=$C; km=$M
row "kestro, ${big_mb} MiB (resumable blocks)" "$kw" "$kc" "$km"
echo "1 GiB upload throughput: kestro $(printf '%.0f' "$(echo "$big_mb / $kw" | bc -l)") MiB/s, curl $(printf '%.0f' "$(echo "$big_mb / $cw" | bc -l)") MiB/s, ratio (kestro/curl throughput) $(ratio "$cw" "$kw"); kestro peak memory ${km} KiB"
# The same upload without the digest of the bytes sent and the check of the
# service's hash: what verifying costs.
PREP="rm -rf '$work/home-cloud1'; mkdir -p '$work/home-cloud1'; printf '{\"src\": \"%s\", \"dest\": \"%s\", \"debug_level\": 1}' '$one' '$dest' > '$work/home-cloud1/task.json'"
measure env HOME="$work/home-cloud1" KESTRO_BENCH_UNVERIFIED=1 "$bin/kestro" "$work/home-cloud1/task.json"; uw=$W; uc=$C; um=$M
row "kestro, ${big_mb} MiB, uploads not verified" "$uw" "$uc" "$um"
echo "verifying uploads: throughput ratio (verified/unverified) $(ratio "$uw" "$kw"), CPU ${kc} s against ${uc} s"

many="$work/cloud-many"
make_4k_tree "$many" 10000 500
conn_before=$(curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])')
REPS=1
PREP="rm -rf '$work/home-cloud2'; mkdir -p '$work/home-cloud2'; printf '{\"src\": \"%s\", \"dest\": \"%s&key_prefix=many/\", \"debug_level\": 1}' '$many' '$dest' > '$work/home-cloud2/task.json'"
measure env HOME="$work/home-cloud2" "$bin/kestro" "$work/home-cloud2/task.json"; sw=$W; sc=$C; sm=$M
conn_after=$(curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])')
row "kestro, 10,000 files of 4 KiB" "$sw" "$sc" "$sm"
echo "10,000 small files: $(printf '%.0f' "$(echo "10001 / $sw" | bc -l)") files/s, connections accepted by the emulator: $((conn_after - conn_before)), kestro peak memory ${sm} KiB"
stop_emu
echo "vanto-emu peak memory over the whole cloud run (includes three ${big_mb} MiB uploads): $(tail -1 "$emu_root.mem") KiB"
fi

if want wan; then
echo
echo "== cloud over a slow network: every request of the emulator delayed 20 ms"
wan="$work/wan-small"
make_4k_tree "$wan" 2000 100
start_emu "$work/emu-wan" --faults delay=20ms
dest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=wan&rs_host=$url&up_host=$url"
REPS=1
base_rate=""
for t in 1 4 16; do
  home="$work/home-wan-$t"
  PREP="rm -rf '$home'; mkdir -p '$home'; printf '{\"src\": \"%s\", \"dest\": \"%s&key_prefix=t$t/\", \"transfers\": $t, \"debug_level\": 2}' '$wan' '$dest' > '$home/task.json'"
  measure env HOME="$home" "$bin/kestro" "$home/task.json"
  rate=$(echo "2001 / $W" | bc -l)
  [ -z "$base_rate" ] && base_rate=$rate
  row "kestro, 2,000 files of 4 KiB, transfers=$t" "$W" "$C" "$M"
  echo "transfers=$t: $(printf '%.0f' "$rate") files/s, speed-up over 1: $(printf '%.2f' "$(echo "$rate / $base_rate" | bc -l)") (limit at 20 ms a request: $t x 50 = $((t * 50)) files/s); peak memory $M KiB"
done
wanbig="$work/wan-big"; mkdir -p "$wanbig"
[ -f "$wanbig/big.bin" ] || head -c $((256 * 1024 * 1024)) /dev/urandom > "$wanbig/big.bin"
home="$work/home-wan-big"
PREP="rm -rf '$home'; mkdir -p '$home'; printf '{\"src\": \"%s\", \"dest\": \"%s&key_prefix=big/\", \"debug_level\": 2}' '$wanbig' '$dest' > '$home/task.json'"
measure env HOME="$home" "$bin/kestro" "$home/task.json"
row "kestro, one 256 MiB file" "$W" "$C" "$M"
echo "256 MiB at 20 ms a request: $(printf '%.1f' "$(echo "256 / $W" | bc -l)") MiB/s (limit: 4 block workers x 256 KiB chunk / 20 ms = 50 MiB/s)"
stop_emu
unset PREP
fi

if want width; then
echo
echo "== the width: 2,000 files of 4 KiB at 20 ms a request, found by trying and pinned"
wan="$work/wan-small"
make_4k_tree "$wan" 2000 100
REPS=3
# width_run NAME FAULTS TRANSFERS -> W, C, M, F (files failed), MF (most in flight)
width_run() {
  local name=$1 faults=$2 t=$3 home="$work/home-width-$1"
  start_emu "$work/emu-width" --faults "$faults"
  local d="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=w&rs_host=$url&up_host=$url"
  local pin=""; [ "$t" != default ] && pin="\"transfers\": $t, "
  PREP="rm -rf '$home'; mkdir -p '$home'; printf '{\"src\": \"%s\", \"dest\": \"%s\", ${pin}\"debug_level\": 2}' '$wan' '$d' > '$home/task.json'"
  measure env HOME="$home" "$bin/kestro" "$home/task.json"
  # One more fresh run, for what its summary says.
  eval "$PREP"
  F=$(HOME="$home" "$bin/kestro" "$home/task.json" 2>/dev/null | sed -n 's/^Failed: *//p')
  MF=$(curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["mostInFlight"])')
  stop_emu
}
for t in default 4 16 64; do
  width_run "t$t" delay=20ms "$t"
  eval "w_$t=$W"
  row "kestro, transfers=$t" "$W" "$C" "$M"
  echo "  transfers=$t: $(printf '%.0f' "$(echo "2001 / $W" | bc -l)") files/s, most in flight $MF, peak memory $M KiB"
done
echo "width found by trying (the default): $(ratio "$w_default" 0.625) x the limit at width 64 (2,000 / 64 x 20 ms = 0.625 s; target <= 1.3), $(ratio "$w_default" "$w_64") x a fixed 64, $(ratio "$w_default" "$w_4") x the old default of 4"
width_run busy-default busy=16,delay=20ms default; bw=$W
row "kestro, default, service busy beyond 16" "$W" "$C" "$M"
echo "  against busy=16, found by trying: files failed ${F:-?}, most in flight $MF, peak memory $M KiB"
width_run busy-16 busy=16,delay=20ms 16; b16=$W
row "kestro, transfers=16, service busy beyond 16" "$W" "$C" "$M"
echo "  against busy=16, fixed 16: files failed ${F:-?}"
echo "against busy=16: found by trying / fixed 16: $(ratio "$bw" "$b16") (target <= 1.3)"
unset PREP
fi

if want duplicates; then
echo
echo "== duplicates: copies of stored contents copied at the bucket, not sent"
dup="$work/dup-tree"; rm -rf "$dup"; mkdir -p "$dup/albums"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$dup/photo.jpg"
for i in $(seq 100); do mkdir -p "$dup/albums/$((i % 10))"; cp "$dup/photo.jpg" "$dup/albums/$((i % 10))/copy$i.jpg"; done
emu_bytes() { curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytesIn"])'; }
REPS=3
start_emu "$work/emu-dup"
d="vanto:access_key=bench-ak&secret_key=bench-sk&rs_host=$url&up_host=$url"
home="$work/home-dup"
# A bucket of its own for each run: a fresh store and an empty bucket.
PREP="rm -rf '$home'; mkdir -p '$home'; printf '{\"src\": \"%s\", \"dest\": \"%s&bucket=dup%s\", \"debug_level\": 2}' '$dup' '$d' \$RANDOM > '$home/task.json'"
measure env HOME="$home" "$bin/kestro" "$home/task.json"
row "kestro, one 8 MiB file and 100 copies" "$W" "$C" "$M"
eval "$PREP"; b0=$(emu_bytes)
HOME="$home" "$bin/kestro" "$home/task.json" > /dev/null 2>&1
b1=$(emu_bytes)
echo "100 copies of one 8 MiB file: bytes received $((b1 - b0)), $(ratio "$((b1 - b0))" 8388608) x 8 MiB (target <= 1.05; each copy sent would be 101 x)"
stop_emu

# A watched tree holds a directory of 1 GiB (128 files of 8 MiB); a
# `cp -r` of it while kestrod watches.
wsrc="$work/dup-watched"; rm -rf "$wsrc"; mkdir -p "$wsrc/dir"
for i in $(seq 128); do head -c $((8 * 1024 * 1024)) /dev/urandom > "$wsrc/dir/f$i.bin"; done
start_emu "$work/emu-dupw"
d="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=dupw&rs_host=$url&up_host=$url"
home="$work/home-dupw"; rm -rf "$home"; mkdir -p "$home"
printf '{"src": "%s", "dest": "%s", "debug_level": 2}' "$wsrc" "$d" > "$home/task.json"
start_kestrod "$home" task.json
wait_uploaded "$status" 128
wait_idle "$status"
b0=$(emu_bytes); t0=$(date +%s.%N)
cp -r "$wsrc/dir" "$wsrc/copy"
for _ in $(seq 6000); do
  [ "$(curl -s "$status/metrics" | sed -n 's/^kestro_copied_files_total //p')" -ge 128 ] 2>/dev/null && break
  sleep 0.05
done
t1=$(date +%s.%N); b1=$(emu_bytes)
kill $kpid; wait $kpid 2>/dev/null || true
printf '%-44s %8.2fs\n' "watched cp -r of 1 GiB, copied at the bucket" "$(echo "$t1 - $t0" | bc -l)"
echo "watched cp -r of a 1 GiB directory: $((b1 - b0)) bytes sent, $(printf '%.3f' "$(echo "100 * ($b1 - $b0) / 1073741824" | bc -l)") % of its bytes (target <= 1 %)"
stop_emu
rm -rf "$wsrc" "$dup"
unset PREP
fi

if want growing; then
echo
echo "== watch mode: one file appended to for 40 s (80 MiB, 1 MiB every 0.5 s)"
# grow_run NAME DEST -> the bytes kestrod read for uploads (its metric) in G_READ
grow_run() {
  local gsrc="$work/grow-src-$1" home="$work/home-grow-$1"
  rm -rf "$gsrc" "$home"; mkdir -p "$gsrc" "$home"
  printf '{"src": "%s", "dest": "%s", "deletable": 1, "debug_level": 2}\n' "$gsrc" "$2" > "$home/task.json"
  HOME="$home" "$bin/kestrod" "$home/task.json" > "$home/out" 2> "$home/err" &
  local kpid=$!
  for _ in $(seq 100); do grep -q "status on" "$home/out" 2>/dev/null && break; sleep 0.1; done
  local status; status=$(sed -n 's/^status on //p' "$home/out")
  for _ in $(seq 80); do head -c $((1024 * 1024)) /dev/urandom >> "$gsrc/growing.bin"; sleep 0.5; done
  sleep 1; wait_idle "$status"
  G_READ=$(curl -s "$status/metrics" | sed -n 's/^kestro_sent_bytes_total //p')
  kill $kpid; wait $kpid 2>/dev/null || true
}
start_emu "$work/emu-grow"
in_before=$(curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytesIn"])')
grow_run bucket "vanto:access_key=bench-ak&secret_key=bench-sk&bucket=grow&rs_host=$url&up_host=$url"
in_after=$(curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytesIn"])')
stop_emu
size=$((80 * 1024 * 1024))
echo "growing 80 MiB file into a bucket: $(( (in_after - in_before) / 1048576 )) MiB reached the service, $(ratio "$((in_after - in_before))" "$size") x its size (target at most 2); $(( G_READ / 1048576 )) MiB read for uploads"
grow_run local "$work/grow-dest-local"
echo "growing 80 MiB file into a local directory: $(( G_READ / 1048576 )) MiB read for uploads, $(ratio "$G_READ" "$size") x its size (target at most 2)"
fi

if want renames; then
ensure_big
echo
echo "== renames: a directory of ${big_mb} files / ${big_mb} MiB renamed, into a bucket on the emulator"
rroot="$work/rename-src"; rm -rf "$rroot"; mkdir -p "$rroot/photos"
split -b 1M -d -a 5 "$big" "$rroot/photos/img"
start_emu "$work/emu-rename"
home="$work/home-rename"; rm -rf "$home"; mkdir -p "$home"
rdest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=ren&rs_host=$url&up_host=$url"
printf '{"src": "%s", "dest": "%s", "deletable": 1, "debug_level": 2}\n' "$rroot" "$rdest" > "$home/task.json"
bytes_in() { curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytesIn"])'; }
REPS=1; PREP=""
in0=$(bytes_in)
measure env HOME="$home" "$bin/kestro" "$home/task.json"; fw=$W; fc=$C; fm=$M
row "kestro, first sync" "$fw" "$fc" "$fm"
in1=$(bytes_in)
mv "$rroot/photos" "$rroot/pictures"
measure env HOME="$home" "$bin/kestro" "$home/task.json"; rw=$W; rc=$C; rm_=$M
row "kestro, after the rename" "$rw" "$rc" "$rm_"
in2=$(bytes_in)
echo "one-shot rename: $(( in2 - in1 )) bytes uploaded (first sync $(( (in1 - in0) / 1048576 )) MiB); run time $(ratio "$rw" "$fw") of the first sync's (target under 0.05)"
# A walk sees no rename: each move must first prove that the file under its
# new name holds the content of the old copy, by reading and hashing it.
cat "$rroot"/pictures/* > /dev/null
measure "$bin/etag_bench" "$rroot"/pictures/*; hw=$W
echo "the proof's floor: hashing those ${big_mb} MiB once takes $(printf '%.2f' "$hw") s on one core, $(ratio "$hw" "$fw") of the first sync's time"
# kestrod: the same rename while it watches; its log (info level) dates
# each move.
sed 's/"debug_level": 2/"debug_level": 1/' "$home/task.json" > "$home/watch.json"
HOME="$home" "$bin/kestrod" "$home/watch.json" > "$home/out" 2> "$home/err" &
kpid=$!
for _ in $(seq 100); do grep -q "status on" "$home/out" 2>/dev/null && break; sleep 0.1; done
status=$(sed -n 's/^status on //p' "$home/out")
moved() { curl -s "$status/metrics" | sed -n 's/^kestro_moved_files_total //p'; }
wait_idle "$status"
in3=$(bytes_in)
nfiles=$(ls "$rroot/pictures" | wc -l)
t0=$(date +%s.%N)
mv "$rroot/pictures" "$rroot/photos"
for _ in $(seq 30000); do [ "$(moved)" -ge "$nfiles" ] && break; sleep 0.01; done
# The time of the last move, from the log's own clock.
t1=$(grep ': Move ' "$home/err" | tail -1 | cut -c1-26 | python3 -c 'import sys, datetime; print(datetime.datetime.strptime(sys.stdin.read().strip(), "%Y/%m/%d %H:%M:%S.%f").timestamp())')
wait_idle "$status"
t2=$(date +%s.%N)
in4=$(bytes_in)
kw=$(echo "$t1 - $t0" | bc -l); kidle=$(echo "$t2 - $t0" | bc -l)
echo "kestrod rename: $(( in4 - in3 )) bytes uploaded, $(moved) files moved; $(printf '%.2f' "$kw") s until all were moved (a rename waits for no settling), $(ratio "$kw" "$fw") of the first sync's time; idle after $(printf '%.2f' "$kidle") s (the 2 s deletion grace included)"
kill $kpid; wait $kpid 2>/dev/null || true
stop_emu
rm -rf "$rroot"
fi

if want swaps; then
n=${BENCH_SWAP_FILES:-10000}
mem_n=${BENCH_RENAME_MEM_FILES:-50000}
echo
echo "== swaps: kestrod, two directories of $n files swapped through a third name, the emulator answering each request after 20 ms"
ssrc="$work/swap-src"; rm -rf "$ssrc"; mkdir -p "$ssrc/left" "$ssrc/right"
python3 - "$ssrc" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for side in ("left", "right"):
    for i in range(n):
        with open(os.path.join(root, side, "f%d" % i), "w") as f:
            f.write("%s %d\n" % (side, i))
PY
start_emu "$work/emu-swap" --faults delay=20ms
home="$work/home-swap"; rm -rf "$home"; mkdir -p "$home"
sdest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=swap&rs_host=$url&up_host=$url"
printf '{"src": "%s", "dest": "%s", "deletable": 1, "transfers": 32, "debug_level": 2, "rescan_interval": 0}\n' "$ssrc" "$sdest" > "$home/task.json"
start_kestrod "$home" task.json
wait_uploaded "$status" $((2 * n))
bytes_in() { curl -s "$url/_emu/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytesIn"])'; }
single() { curl -s "$url/_emu/stats" | python3 -c 'import json,sys; r=json.load(sys.stdin)["routes"]; print(sum(r.get(k, {}).get("requests", 0) for k in ("move", "copy", "form", "stat")))'; }
wait_idle "$status"
in0=$(bytes_in); s0=$(single)
t0=$(date +%s.%N); mv "$ssrc/right" "$ssrc/plain"; wait_idle "$status"; t1=$(date +%s.%N)
mv "$ssrc/plain" "$ssrc/right"; wait_idle "$status"
in1=$(bytes_in); s1=$(single)
t2=$(date +%s.%N)
mv "$ssrc/left" "$ssrc/t"; mv "$ssrc/right" "$ssrc/left"; mv "$ssrc/t" "$ssrc/right"
wait_idle "$status"; t3=$(date +%s.%N)
in2=$(bytes_in); s2=$(single)
pw=$(echo "$t1 - $t0" | bc -l); sw=$(echo "$t3 - $t2" | bc -l)
echo "plain rename of $n files: $(printf '%.2f' "$pw") s, $(( in1 - in0 )) bytes sent (both ways, there and back), $(( s1 - s0 )) single requests"
echo "swap of 2 x $n files: $(printf '%.2f' "$sw") s, $(( in2 - in1 )) bytes sent (target 0), $(( s2 - s1 )) single requests; $(ratio "$sw" "$pw") x the plain rename's time"
kill $kpid; wait $kpid 2>/dev/null || true
stop_emu
rm -rf "$ssrc"

echo
echo "== kestrod's resident memory: a directory of $mem_n files renamed five times (emulator, no delay)"
msrc="$work/memren-src"; rm -rf "$msrc"; mkdir -p "$msrc/d0"
python3 - "$msrc/d0" "$mem_n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(root, "f%d" % i), "w") as f:
        f.write("%d\n" % i)
PY
start_emu "$work/emu-memren"
home="$work/home-memren"; rm -rf "$home"; mkdir -p "$home"
mdest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=mem&rs_host=$url&up_host=$url"
printf '{"src": "%s", "dest": "%s", "deletable": 1, "transfers": 16, "debug_level": 2, "rescan_interval": 0}\n' "$msrc" "$mdest" > "$home/task.json"
start_kestrod "$home" task.json
wait_uploaded "$status" "$mem_n"
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$kpid/status"; }
wait_idle "$status"
sent0=$(curl -s "$status/metrics" | sed -n 's/^kestro_sent_bytes_total //p')
line="after the first sync $(( $(rss) / 1024 )) MiB"
for i in 1 2 3 4 5; do
  mv "$msrc/d$((i - 1))" "$msrc/d$i"; wait_idle "$status"
  line="$line, rename $i $(( $(rss) / 1024 )) MiB"
done
sleep 10
sent1=$(curl -s "$status/metrics" | sed -n 's/^kestro_sent_bytes_total //p')
echo "kestrod resident memory: $line, idle 10 s later $(( $(rss) / 1024 )) MiB; $(curl -s "$status/metrics" | sed -n 's/^kestro_moved_files_total //p') files moved, $(( sent1 - sent0 )) bytes sent by the renames"
kill $kpid; wait $kpid 2>/dev/null || true
stop_emu
rm -rf "$msrc"
fi

if want bwlimit; then
echo
echo "== bandwidth cap: 64 MiB (one 32 MiB file and 64 of 512 KiB) at 16 MiB/s, 4 s at the cap"
bsrc="$work/bw-src"; rm -rf "$bsrc"; mkdir -p "$bsrc/many"
head -c $((32 * 1024 * 1024)) /dev/urandom > "$bsrc/one.bin"
head -c $((32 * 1024 * 1024)) /dev/urandom | split -b 512K -d -a 3 - "$bsrc/many/part"
start_emu "$work/emu-bw"
REPS=1
for kind in bucket local; do
  home="$work/home-bw-$kind"
  if [ "$kind" = bucket ]; then
    bdest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=bw&rs_host=$url&up_host=$url"
  else
    bdest="$work/bw-dest"
  fi
  PREP="rm -rf '$home' '$work/bw-dest'; mkdir -p '$home'; printf '{\"src\": \"%s\", \"dest\": \"%s\", \"debug_level\": 2}' '$bsrc' '$bdest' > '$home/task.json'"
  measure env HOME="$home" "$bin/kestro" --bwlimit 16M "$home/task.json"
  row "kestro --bwlimit 16M, into a $kind" "$W" "$C" "$M"
  echo "into a $kind: $(printf '%.2f' "$(echo "64 / $W" | bc -l)") MiB/s, $(ratio "$(echo "64 / $W" | bc -l)" 16) of the cap (target 0.95 to 1.05)"
done
PREP="rm -rf '$work/bw-rsync'"
measure rsync -a --bwlimit=16384 "$bsrc/" "$work/bw-rsync/"
row "rsync -a --bwlimit=16384 (reference)" "$W" "$C" "$M"
echo "rsync: $(printf '%.2f' "$(echo "64 / $W" | bc -l)") MiB/s, $(ratio "$(echo "64 / $W" | bc -l)" 16) of the cap"
stop_emu
unset PREP
rm -rf "$bsrc" "$work/bw-dest" "$work/bw-rsync"
fi

if want batches; then
n=${BENCH_BATCH_FILES:-10000}
echo
echo "== batches: $n small files, the emulator answering each request after 20 ms"
echo "   (per key: KESTRO_BENCH_PER_KEY, one request for each file, as before batches)"
bsrc="$work/batch-src"; rm -rf "$bsrc"
for d in $(seq 0 $(( (n - 1) / 100 ))); do
  mkdir -p "$bsrc/d/s$d"
  for f in $(seq 0 99); do [ $(( d * 100 + f )) -lt "$n" ] && echo "$d $f" > "$bsrc/d/s$d/f$f"; done
done
start_emu "$work/emu-batch" --faults delay=20ms
home="$work/home-batch"; rm -rf "$home"; mkdir -p "$home"
bdest="vanto:access_key=bench-ak&secret_key=bench-sk&bucket=batch&rs_host=$url&up_host=$url"
printf '{"src": "%s", "dest": "%s", "deletable": 1, "debug_level": 2}' "$bsrc" "$bdest" > "$home/task.json"
REPS=1
PREP=""
echo "(first sync, once)"
env HOME="$home" "$bin/kestro" "$home/task.json" > /dev/null 2>&1
# pair LABEL CMD...: the command per key, then batched; a row each and the ratio.
pair() {
  local label=$1; shift
  [ -n "${PAIR_PREP:-}" ] && eval "$PAIR_PREP"
  measure env KESTRO_BENCH_PER_KEY=1 "$@"; local pw=$W
  row "$label, per key" "$W" "$C" "$M"
  [ -n "${PAIR_BETWEEN:-}" ] && eval "$PAIR_BETWEEN"
  [ -n "${PAIR_PREP:-}" ] && eval "$PAIR_PREP"
  measure env "$@"; local bw=$W
  row "$label, batched" "$W" "$C" "$M"
  echo "$label: batched $(printf '%.2f' "$bw") s, per key $(printf '%.2f' "$pw") s, $(ratio "$pw" "$bw")x faster (target 20x)"
}
PAIR_PREP=""; PAIR_BETWEEN=""
pair "--check" HOME="$home" "$bin/kestro" --check "$home/task.json"
PAIR_PREP="rm -rf '$home/.kestro'"
pair "--check-exist, empty state" HOME="$home" "$bin/kestro" --check-exist "$home/task.json"
# The renamed directory is moved back between the two.
PAIR_PREP=""
mv "$bsrc/d" "$bsrc/e"
PAIR_BETWEEN="mv '$bsrc/e' '$bsrc/d'"
pair "one-shot directory rename" HOME="$home" "$bin/kestro" "$home/task.json"
# Deletion of every file but one; the files come back in between.
mkdir -p "$work/batch-keep"; mv "$bsrc/d" "$work/batch-keep/d"; mkdir -p "$bsrc/d"; echo k > "$bsrc/d/keep"
PAIR_BETWEEN="rm -rf '$bsrc/d'; cp -a '$work/batch-keep/d' '$bsrc/d'; env HOME='$home' '$bin/kestro' '$home/task.json' > /dev/null 2>&1; rm -rf '$bsrc/d'; mkdir -p '$bsrc/d'; echo k > '$bsrc/d/keep'"
pair "delete $n vanished files" HOME="$home" "$bin/kestro" "$home/task.json"
unset PAIR_PREP PAIR_BETWEEN PREP
# kestrod watching: a directory of them renamed, timed from the rename to
# the last move at the bucket (the log's own clock dates each move).
rm -rf "$bsrc/d"; cp -a "$work/batch-keep/d" "$bsrc/d"
env HOME="$home" "$bin/kestro" "$home/task.json" > /dev/null 2>&1
watched_rename() {  # FROM TO [ENV...] -> seconds in WR
  local from=$1 to=$2; shift 2
  sed 's/"debug_level": 2/"debug_level": 1/' "$home/task.json" > "$home/watch.json"
  env HOME="$home" "$@" "$bin/kestrod" "$home/watch.json" > "$home/out" 2> "$home/err" &
  local kpid=$!
  for _ in $(seq 100); do grep -q "status on" "$home/out" 2>/dev/null && break; sleep 0.1; done
  local status; status=$(sed -n 's/^status on //p' "$home/out")
  wait_idle "$status"
  local before; before=$(curl -s "$status/metrics" | sed -n 's/^kestro_moved_files_total //p')
  # kestrod's CPU (user and system ticks) for the rename and what follows
  # it, asked for seldom so that the asking costs little.
  local c0; c0=$(awk '{print $14 + $15}' "/proc/$kpid/stat")
  local t0; t0=$(date +%s.%N)
  mv "$bsrc/$from" "$bsrc/$to"
  for _ in $(seq 6000); do
    [ "$(curl -s "$status/metrics" | sed -n 's/^kestro_moved_files_total //p')" -ge $(( before + n )) ] && break
    sleep 0.1
  done
  sleep 2
  local c1; c1=$(awk '{print $14 + $15}' "/proc/$kpid/stat")
  CR=$(( (c1 - c0) * 1000000 / $(getconf CLK_TCK) / n ))
  local t1; t1=$(grep ': Move ' "$home/err" | tail -1 | cut -c1-26 | python3 -c 'import sys, datetime; print(datetime.datetime.strptime(sys.stdin.read().strip(), "%Y/%m/%d %H:%M:%S.%f").timestamp())')
  WR=$(echo "$t1 - $t0" | bc -l)
  kill $kpid; wait $kpid 2>/dev/null || true
}
watched_rename d e KESTRO_BENCH_PER_KEY=1; wp=$WR
watched_rename e d; wb=$WR; wbc=$CR
printf '%-44s %8.2fs\n' "watched directory rename, per key" "$wp"
printf '%-44s %8.2fs\n' "watched directory rename, batched" "$wb"
echo "watched directory rename: batched $(printf '%.2f' "$wb") s, per key $(printf '%.2f' "$wp") s, $(ratio "$wp" "$wb")x faster (target 20x)"
# The latency limit: the quiet time a directory's batch waits for the
# renames that come with it (100 ms), the stats of the old copies and the
# moves, each a round of batches (20 ms), and their second rounds.
echo "watched directory rename: $(ratio "$wb" 0.2) x the latency limit (0.1 s quiet + 5 x 20 ms = 0.2 s; target <= 1.2), kestrod CPU ${wbc} us a moved file (target <= 15)"
stop_emu
rm -rf "$bsrc" "$work/batch-keep"
fi

if want million; then
echo
echo "== local sync at scale: ${million} small files"
mtree="$work/tree-million"
echo "(building the tree, once)"
make_tree "$mtree" "$million"
find "$mtree" -type f -printf '' > /dev/null  # warm the inode cache
REPS=1
measure find "$mtree" -printf '%s %T@ %p\n'; row "find -printf (scan floor)" "$W" "$C" "$M"; fw=$W
home="$work/home-million"
PREP="rm -rf '$work/dst-million-kestro' '$home'; kestro_task '$mtree' '$work/dst-million-kestro' '$home' > /dev/null"
measure env HOME="$home" "$bin/kestro" "$home/task.json"; kw=$W; kc=$C; km=$M
PREP="rm -rf '$work/dst-million-rsync'"
measure rsync -a "$mtree/" "$work/dst-million-rsync/"; rw=$W; rc=$C; rm_=$M
PREP=""
measure env HOME="$home" "$bin/kestro" "$home/task.json"; knw=$W; knc=$C; knm=$M
measure rsync -a "$mtree/" "$work/dst-million-rsync/"; rnw=$W; rnc=$C; rnm=$M
unset PREP
row "rsync -a, first sync" "$rw" "$rc" "$rm_"
row "kestro, first sync" "$kw" "$kc" "$km"
row "rsync -a, no change" "$rnw" "$rnc" "$rnm"
row "kestro, no change" "$knw" "$knc" "$knm"
echo "${million} files (kestro / reference, wall): first sync vs rsync $(ratio "$kw" "$rw"); no change vs rsync $(ratio "$knw" "$rnw"), vs find $(ratio "$knw" "$fw"); kestro peak memory ${km} KiB first, ${knm} KiB no change; state store $(du -sk "$home/.kestro" | cut -f1) KiB"
rm -rf "$work/dst-million-kestro" "$work/dst-million-rsync"
fi
