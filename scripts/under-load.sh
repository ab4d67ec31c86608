#!/usr/bin/env bash
# Runs the plain build's suite RUNS times while stress-ng keeps every core
# and the disk busy, as on a laptop that does other work: a test that passes
# only on an idle machine fails here. Stops at the first failing run.
set -euo pipefail
build=${1:?usage: under-load.sh BUILD_DIR [RUNS]}
runs=${2:-1}
jobs=$(nproc)
stress-ng --cpu "$jobs" --cpu-load 90 --hdd 1 --hdd-bytes 128M --temp-path /tmp \
  --timeout 0 --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT
for run in $(seq 1 "$runs"); do
  start=$(date +%s)
  echo "== under load: run $run of $runs"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
  echo "== run $run passed in $(( $(date +%s) - start )) s"
done
