#!/usr/bin/env bash
# Writes build/bin/firmware.bin to an evaluation board on USB with Debian's lm4flash, installing the
# tool first when it is missing.
set -euo pipefail

image=${1:-build/bin/firmware.bin}
if [ ! -f "$image" ]; then
  echo "flash: $image does not exist; build it first (make target)" >&2
  exit 1
fi

if ! command -v lm4flash >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing lm4flash"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq lm4flash >/dev/null
  else
    echo "flash: lm4flash is not installed; run: sudo apt-get install lm4flash" >&2
    exit 1
  fi
fi

# The board's debug interface (in-circuit debug interface, USB 1cbe:00fd).
board_found=false
for dev in /sys/bus/usb/devices/*; do
  if [ -f "$dev/idVendor" ] && [ "$(cat "$dev/idVendor")" = "1cbe" ] && [ "$(cat "$dev/idProduct")" = "00fd" ]; then
    board_found=true
  fi
done
if [ "$board_found" != true ]; then
  echo "flash: no board attached: connect the evaluation board's debug USB port (1cbe:00fd) and" \
       "set its power switch to DEBUG" >&2
  exit 1
fi

echo "flashing $image ($(stat -c %s "$image") bytes)"
lm4flash "$image"
