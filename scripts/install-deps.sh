#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing. Idempotent.
#
#   scripts/install-deps.sh run     vboard's host build and the firmware image (make run, make target)
#   scripts/install-deps.sh test    and the test suites: clang (their build), GoogleTest,
#                                   cpp-httplib and Chromium for the web view's tests,
#                                   gdb-multiarch for the debug port's, lcov for the coverage
#                                   tests' genhtml (make test)
#   scripts/install-deps.sh check   and the static analysis and the fuzz build: clang-tidy,
#                                   cppcheck (make check)
#   scripts/install-deps.sh bench   the run's packages and Google Benchmark (make bench)
#   scripts/install-deps.sh debug   the run's packages, gdb-multiarch and OpenOCD (make debug)
#   scripts/install-deps.sh coverage  the run's packages and lcov (make coverage)
#   scripts/install-deps.sh all     every package of the project
set -euo pipefail

run=(cmake ninja-build g++ pkg-config python3
     gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
     libunicorn-dev libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libdw-dev
     libre2-dev)
test=(clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev googletest libcpp-httplib-dev chromium chromium-driver
      gdb-multiarch lcov)
check=(clang-tidy-14 clang-format-14 cppcheck)
bench=(libbenchmark-dev)
debug=(gdb-multiarch openocd)
coverage=(lcov)

group=${1:-all}
case "$group" in
run) packages=("${run[@]}") ;;
test) packages=("${run[@]}" "${test[@]}") ;;
check) packages=("${run[@]}" "${test[@]}" "${check[@]}") ;;
bench) packages=("${run[@]}" "${bench[@]}") ;;
debug) packages=("${run[@]}" "${debug[@]}") ;;
coverage) packages=("${run[@]}" "${coverage[@]}") ;;
all) packages=("${run[@]}" "${test[@]}" "${check[@]}" "${bench[@]}" "${debug[@]}" "${coverage[@]}") ;;
*)
  sed -n '2,14p' "$0" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
