# The two commands of the README:
#   make run    build everything and run the firmware on the virtual board
#   make test   build everything and run all the tests
.PHONY: all deps host target bench bench-all run test flash clean

JOBS ?= $(shell nproc)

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

test: host target
	@ctest --preset host -j $(JOBS)

# The firmware on the virtual board, live in the terminal (vboard options in ARGS, e.g.
# make run ARGS="--headless --seconds 5").
run: host target
	@build/bin/vboard $(ARGS)

# build/bin/firmware.bin onto a board attached by USB, with lm4flash.
flash: target
	@scripts/flash.sh build/bin/firmware.bin

clean:
	rm -rf build
