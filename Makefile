# The two commands of the README:
#   make run    build everything and run the firmware on the virtual board
#   make test   build everything and run all the tests (with a short run of each fuzz target)
# and for long fuzzing runs:
#   make fuzz   every fuzz target at once for FUZZ_SECONDS
.PHONY: all deps host target bench bench-all fuzz-build fuzz run test flash debug debug-vboard clean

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

clean:
	rm -rf build
