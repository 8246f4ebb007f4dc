#!/usr/bin/env bash
# The firmware on the virtual board, under the debugger: vboard headless with its debug port,
# halted at the reset vector, and gdb-multiarch attached to it. vboard's options follow (e.g.
# --press right@1 --frames build/frames.jsonl); the console goes to build/debug-console.log and
# vboard's own messages to build/debug-vboard.log. Leaving gdb ends vboard, files completed.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
elf=build/bin/firmware.elf
log=build/debug-vboard.log

build/bin/vboard --headless --gdb 127.0.0.1:0 --gdb-wait "$@" </dev/null >build/debug-console.log 2>"$log" &
vboard=$!
trap 'kill -TERM $vboard 2>/dev/null || true; wait $vboard 2>/dev/null || true' EXIT

where=
for _ in $(seq 1 200); do
  where=$(sed -n 's/^vboard: gdb server on //p' "$log" | head -n 1)
  [ -n "$where" ] && break
  if ! kill -0 $vboard 2>/dev/null; then
    cat "$log" >&2
    exit 2
  fi
  sleep 0.05
done
if [ -z "$where" ]; then
  echo "make debug-vboard: vboard did not open its debug port (see $log)" >&2
  exit 2
fi
echo "vboard: debug port $where; console in build/debug-console.log"
gdb-multiarch -q -x scripts/firmware.gdb "$elf" -ex "target remote $where"
