#!/usr/bin/env bash
# The firmware on the board, under the debugger: OpenOCD with the configuration it ships for the
# board's on-board debug interface (started by gdb through a pipe, ended with it), and
# gdb-multiarch on the image, halted after a reset. Without a board: one line, status 2.
#   scripts/debug.sh [ELF]    debug ELF (default build/bin/firmware.elf)
#   scripts/debug.sh --check  only whether a board is there
set -euo pipefail
cd "$(dirname "$0")/.."
elf=${1:-build/bin/firmware.elf}
board_cfg=board/ek-lm4f120xl.cfg

# The board's in-circuit debug interface is USB device 1cbe:00fd.
found=
for dev in /sys/bus/usb/devices/*; do
  if [ -f "$dev/idVendor" ] && [ "$(cat "$dev/idVendor")" = 1cbe ] && [ "$(cat "$dev/idProduct")" = 00fd ]; then
    found=$dev
  fi
done
if [ -z "$found" ]; then
  echo "make debug: no board on USB (its debug interface is 1cbe:00fd); make debug-vboard debugs the virtual board" >&2
  exit 2
fi
[ "$elf" = --check ] && exit 0

mkdir -p build
exec gdb-multiarch -q -x scripts/firmware.gdb "$elf" \
  -ex "target extended-remote | openocd -f $board_cfg -c 'gdb_port pipe' -c 'log_output build/openocd.log'" \
  -ex "monitor reset halt"
