# The two commands of the README:
#   make run    build everything and run the firmware on the virtual board
#   make test   build everything and run all the tests
.PHONY: all deps host target bench run test clean

JOBS ?= $(shell nproc)

all: host target

deps:
	@scripts/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

target: deps
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS)

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

test: host target
	@ctest --preset host -j $(JOBS)

run: host target
	@if [ -x build/bin/vboard ]; then build/bin/vboard $(ARGS); \
	else echo "built: firmware objects for the target, host tests; no vboard yet"; fi

clean:
	rm -rf build
