#!/usr/bin/env bash
# Static analysis, as make check runs it:
#
#   scripts/static-analysis.sh clang-tidy BUILD   clang-tidy with the checks of .clang-tidy on every
#                                                source of sim/ and firmware/ that BUILD compiles
#                                                (BUILD/compile_commands.json: the host build), and
#                                                on their headers
#   scripts/static-analysis.sh cppcheck BUILD...  cppcheck on the firmware's sources as each BUILD
#                                                compiles them (host and target builds)
#
# Each fails on any finding. A finding that is no defect is suppressed where it stands, with the
# reason: `// NOLINT(check): why` for clang-tidy, `// cppcheck-suppress id ; why` for cppcheck.
# Files are analysed in parallel, STATIC_ANALYSIS_JOBS at once (default: every processor).
# Both keep what they found clean in BUILD/static-analysis/ and look again only at what changed
# since (scripts/static_cache.py; cppcheck's own build folder); `make clean` forgets it.
set -euo pipefail

tool=${1:-}
build=${2:-}
if [ -z "$tool" ] || [ ! -f "$build/compile_commands.json" ]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
jobs=${STATIC_ANALYSIS_JOBS:-$(nproc)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The sources of sim/ and firmware/ in the compile database, one a line.
sources() {
  python3 - "$build/compile_commands.json" "$src" <<'PY'
import json, sys
db, src = sys.argv[1], sys.argv[2]
files = {e['file'] for e in json.load(open(db))}
for f in sorted(files):
    if f.startswith(src + '/sim/') or f.startswith(src + '/firmware/'):
        print(f)
PY
}

case "$tool" in
clang-tidy)
  tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
  cache=$build/static-analysis/clang-tidy
  # The build's commands without its precompiled headers (GCC's, which clang cannot read): each
  # source is analysed with the headers it includes itself.
  mkdir -p "$out/db"
  python3 "$src/scripts/compile_commands.py" "$out/db/compile_commands.json" "$build"
  python3 "$src/scripts/static_cache.py" select "$out/db/compile_commands.json" "$build" "$src" "$cache" "$tidy" \
          >"$out/keys"
  cut -f2 "$out/keys" >"$out/files"
  all=$(sources | wc -l)
  # One file a process; each writes its findings to a file of its own. The build's coloured
  # diagnostics are turned off here: the findings are read as plain text.
  xargs -P "$jobs" -I{} sh -c '"$1" -p "$2" --quiet --use-color=false --extra-arg=-fno-diagnostics-color \
        --header-filter="^$3/(sim|firmware)/" "$4" >"$5/$(echo "$4" | tr / _).log" 2>&1 || true' \
        _ "$tidy" "$out/db" "$src" {} "$out" <"$out/files"
  python3 "$src/scripts/static_cache.py" record "$cache" "$out/keys" "$out"
  touch "$out/none.log"
  # A header's finding comes once for every file that includes it.
  cat "$out"/*.log | grep -E '^/.*: (warning|error): ' | sed "s|^$src/||" | sort -u >"$out/findings" || true
  count=$(wc -l <"$out/findings")
  if [ "$count" -ne 0 ]; then
    cat "$out/findings"
    echo "clang-tidy: $count findings in $(wc -l <"$out/files") files" >&2
    exit 1
  fi
  echo "clang-tidy: no findings in $(wc -l <"$out/files") files ($((all - $(wc -l <"$out/files"))) more unchanged since found clean)"
  ;;
cppcheck)
  shift
  # Left out, as the firmware's conventions: C casts (cstyleCast), every variable declared at the
  # top of its function (variableScope), and no standard library algorithms in a freestanding
  # image (useStlAlgorithm).
  status=0
  for b in "$@"; do
    if [ ! -f "$b/compile_commands.json" ]; then
      echo "cppcheck: no $b/compile_commands.json (configure that build first)" >&2
      exit 2
    fi
    b=$(cd "$b" && pwd)
    mkdir -p "$b/static-analysis/cppcheck"
    cppcheck --project="$b/compile_commands.json" --file-filter="$src/firmware/*" -j "$jobs" \
             --cppcheck-build-dir="$b/static-analysis/cppcheck" \
             --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
             --suppress=missingIncludeSystem --suppress=cstyleCast --suppress=variableScope \
             --suppress=useStlAlgorithm --std=c++20 --quiet \
             --template='{file}:{line}:{column}: {severity}: {message} [{id}]' 2>>"$out/findings" || status=$?
  done
  sed -i "s|^$src/||" "$out/findings"
  if [ "$status" -ne 0 ] || [ -s "$out/findings" ]; then
    sort -u "$out/findings"
    echo "cppcheck: $(sort -u "$out/findings" | grep -c ': ' || true) findings" >&2
    exit 1
  fi
  echo "cppcheck: no findings in firmware/ ($*)"
  ;;
*)
  sed -n '2,16p' "$0" >&2
  exit 2
  ;;
esac
