#!/usr/bin/env bash
# Runs libFuzzer targets of the fuzz build (build/fuzz) on their seed corpora.
#
#   scripts/fuzz.sh run TARGET SEEDS BUILD SECONDS [SEED]   one target: every seed, then SECONDS of
#                                                   mutation; one line of figures at the end
#   scripts/fuzz.sh all BUILD SECONDS                 every target at once (make fuzz)
#
# A run mutates into BUILD/corpus/NAME and leaves the seeds as they are; a crash is written to
# BUILD/artifacts/NAME/ and replays with `TARGET FILE`. Inputs worth keeping are merged into the
# seeds with `TARGET -merge=1 fuzz/corpus/NAME BUILD/corpus/NAME`.
set -euo pipefail

run() {
  local target=$1 seeds=$2 build=$3 seconds=$4 seed=${5:-0}
  local name
  name=$(basename "$target")
  name=${name#fuzz_}
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name
  local log=$build/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local status=0
  # One process, one input at a time; a slow input (10 s) or 2 GiB of memory is a finding too.
  # seed 0: a new random sequence each run; another: the same mutations every time (make check).
  "$target" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    echo "fuzz/$name: FAILED after ${runs:-?} runs (status $status); log: $log" >&2
    grep -E "^==[0-9]+==|ERROR|SUMMARY|runtime error|console_input:|Test unit written" "$log" | head -20 >&2 || true
    return "$status"
  fi
  echo "fuzz/$name: $runs runs in ${seconds} s, $rate per second, corpus $(ls "$corpus" | wc -l) + $(ls "$seeds" | wc -l) seeds"
}

case "${1:-}" in
run)
  run "$2" "$3" "$4" "$5"
  ;;
all)
  build=$2 seconds=$3
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  pids=()
  for target in "$build"/bin/fuzz_*; do
    name=$(basename "$target")
    run "$target" "$source_dir/fuzz/corpus/${name#fuzz_}" "$build" "$seconds" &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  exit $status
  ;;
*)
  sed -n '2,12p' "$0" >&2
  exit 2
  ;;
esac
