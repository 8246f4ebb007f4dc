# The two commands of the README:
#   make run    build everything and run the firmware on the virtual board
#   make test   build everything and run all the tests (with a short run of each fuzz target)
# and for long fuzzing runs:
#   make fuzz   every fuzz target at once for FUZZ_SECONDS
.PHONY: all deps host target bench bench-all fuzz-build fuzz run test flash debug debug-vboard coverage clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

all: host target

deps:
	@scripts/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@ln -sf build/host/compile_commands.json compile_commands.json
	@cmake --build --preset host -j $(JOBS)

target: deps
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS)

# The speed table of both cores (bench/bench_table.cpp); bench-all also runs the other benchmarks.
bench: target
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@build/bench/bench/bench_table

bench-all: bench
	@for b in build/bench/bench/bench_*; do [ $$b = build/bench/bench/bench_table ] || { echo "== $$b"; $$b; }; done

# The fuzz targets (fuzz/): clang and libFuzzer, in build/fuzz.
fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

test: host target fuzz-build
	@ctest --preset host -j $(JOBS)
	@ctest --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	@scripts/fuzz.sh all build/fuzz $(FUZZ_SECONDS)

# The firmware on the virtual board, live in the terminal (vboard options in ARGS, e.g.
# make run ARGS="--headless --seconds 5").
run: host target
	@build/bin/vboard $(ARGS)

# build/bin/firmware.bin onto a board attached by USB, with lm4flash.
flash: target
	@scripts/flash.sh build/bin/firmware.bin

# The firmware on the board under gdb-multiarch, through OpenOCD and the board's debug interface.
# Without a board it says so in one line, before anything is built.
debug:
	@scripts/debug.sh --check
	@$(MAKE) --no-print-directory target
	@scripts/debug.sh build/bin/firmware.elf

# The firmware on the virtual board under gdb-multiarch: vboard --gdb --gdb-wait with the debugger
# attached (vboard options in ARGS, e.g. make debug-vboard ARGS="--press right@1").
debug-vboard: host target
	@scripts/debug-vboard.sh $(ARGS)

# Line, function and branch coverage of the firmware by the scenario files on the emulated core:
# build/coverage/scenarios.info (the firmware's own sources) and the report build/coverage/html.
coverage: host target
	@mkdir -p build/coverage
	@build/bin/vboard --scenario scenarios/*.yaml --core emulated --coverage build/coverage/all.info
	@lcov --quiet --rc lcov_branch_coverage=1 --extract build/coverage/all.info '$(CURDIR)/firmware/*' \
	  -o build/coverage/scenarios.info
	@genhtml --quiet --branch-coverage --prefix $(CURDIR) --title "LED light firmware: scenarios/" \
	  -o build/coverage/html build/coverage/scenarios.info
	@lcov --rc lcov_branch_coverage=1 --summary build/coverage/scenarios.info 2>&1 | grep -E 'lines|functions|branches'
	@echo "report: build/coverage/html/index.html"

clean:
	rm -rf build
