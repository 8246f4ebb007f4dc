# The commands of the README:
#   make run      build what the run needs and run the firmware on the virtual board
#   make test     build and run every test (unit, system, scenarios, web view, debug port)
#   make check    make test, then the static analysis, the fuzz build and a short run of each fuzz
#                 target: what CI runs (.ci/run)
# and:
#   make flash    the firmware onto a board on USB        make debug    gdb on the board
#   make fuzz     every fuzz target at once for FUZZ_SECONDS
#   make bench    the speed table of both cores, each speed against its limit
#   make coverage the firmware's coverage by the scenario files
# Each installs the Debian packages it needs when they are missing (scripts/install-deps.sh).
.PHONY: all deps vboard host target bench bench-all fuzz-build fuzz run test check static-analysis \
        flash debug debug-vboard coverage editor clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

# compile_commands.json at the top for clangd: the host builds and the target build in one.
compile_db = @scripts/compile_commands.py compile_commands.json build/run build/host build/target

all: vboard host target

deps:
	@scripts/install-deps.sh all

# vboard for running: without sanitizers and at -O1, quick to build and fast enough for the live view
# (build/run, landing in build/bin/vboard).
vboard:
	@scripts/install-deps.sh run
	@cmake --preset run >/dev/null
	$(compile_db)
	@cmake --build --preset run -j $(JOBS)

# The host build with the test suites, under AddressSanitizer and UBSan (build/host), by clang:
# at -O0 it builds them in about half the time GCC takes.
host:
	@scripts/install-deps.sh test
	@cmake --preset host >/dev/null
	$(compile_db)
	@cmake --build --preset host -j $(JOBS)

# The firmware image: build/bin/firmware.elf, .bin and .map (and the emulated core's test images).
target:
	@scripts/install-deps.sh run
	@cmake --preset target >/dev/null
	$(compile_db)
	@cmake --build --preset target -j $(JOBS)

# The firmware on the virtual board, live in the terminal (vboard options in ARGS, e.g.
# make run ARGS="--headless --seconds 5").
run: vboard target
	@build/bin/vboard $(ARGS)

# Two tests more than processors at once: many of them wait on a browser, a debugger or a socket.
test: host target
	@ctest --preset host -j $$(( $(JOBS) + 2 ))

# The run's own build (-O1, no sanitizers) is built too: its optimiser warns where the test build's
# does not, and a warning is an error, so make run stays buildable.
check: test static-analysis fuzz-build vboard
	@ctest --preset fuzz -j $(JOBS)

# clang-tidy on sim/ and the firmware's host build, cppcheck on the firmware in both builds; each
# looks again only at what changed since it last found it clean (scripts/static-analysis.sh).
static-analysis: host target
	@scripts/install-deps.sh check
	@STATIC_ANALYSIS_JOBS=$(JOBS) scripts/static-analysis.sh clang-tidy build/host
	@STATIC_ANALYSIS_JOBS=$(JOBS) scripts/static-analysis.sh cppcheck build/host build/target

# The speed table of both cores with their limits (bench/bench_table.cpp, bench/limits/); bench-all
# also runs the other benchmarks.
bench: target
	@scripts/install-deps.sh bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@build/bench/bench/bench_table

bench-all: bench
	@for b in build/bench/bench/bench_*; do [ $$b = build/bench/bench/bench_table ] || { echo "== $$b"; $$b; }; done

# The fuzz targets (fuzz/): clang and libFuzzer, in build/fuzz.
fuzz-build:
	@scripts/install-deps.sh check
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	@scripts/fuzz.sh all build/fuzz $(FUZZ_SECONDS)

# build/bin/firmware.bin onto a board attached by USB, with lm4flash.
flash: target
	@scripts/flash.sh build/bin/firmware.bin

# The firmware on the board under gdb-multiarch, through OpenOCD and the board's debug interface.
# Without a board it says so in one line, before anything is built.
debug:
	@scripts/debug.sh --check
	@scripts/install-deps.sh debug
	@$(MAKE) --no-print-directory target
	@scripts/debug.sh build/bin/firmware.elf

# The firmware on the virtual board under gdb-multiarch: vboard --gdb --gdb-wait with the debugger
# attached (vboard options in ARGS, e.g. make debug-vboard ARGS="--press right@1").
debug-vboard: vboard target
	@scripts/install-deps.sh debug
	@scripts/debug-vboard.sh $(ARGS)

# Line, function and branch coverage of the firmware by the scenario files on the emulated core:
# build/coverage/scenarios.info (the firmware's own sources) and the report build/coverage/html.
coverage: vboard target
	@scripts/install-deps.sh coverage
	@mkdir -p build/coverage
	@build/bin/vboard --scenario scenarios/*.yaml --core emulated --coverage build/coverage/all.info
	@lcov --quiet --rc lcov_branch_coverage=1 --extract build/coverage/all.info '$(CURDIR)/firmware/*' \
	  -o build/coverage/scenarios.info
	@genhtml --quiet --branch-coverage --prefix $(CURDIR) --title "LED light firmware: scenarios/" \
	  -o build/coverage/html build/coverage/scenarios.info
	@lcov --rc lcov_branch_coverage=1 --summary build/coverage/scenarios.info 2>&1 | grep -E 'lines|functions|branches'
	@echo "report: build/coverage/html/index.html"

# What the editor needs (.vscode/): compile_commands.json for both builds, vboard and the image.
editor: vboard target

clean:
	rm -rf build
