# The build is CMake; this file only drives it.
NATIVE := build/native
JOBS ?= $(shell nproc)

.PHONY: all build demo test clean

all: build

$(NATIVE)/CMakeCache.txt:
	cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(NATIVE)/CMakeCache.txt
	cmake --build $(NATIVE) -j $(JOBS)

demo: build
	$(NATIVE)/tools/rimla-demo $(NATIVE)/demo

test: build
	ctest --test-dir $(NATIVE) --output-on-failure -j $(JOBS)

# ---- benchmarks: Release build, every ratio measured side by side in one run
BENCH := build/bench

.PHONY: bench
bench:
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DRIMLA_BUILD_BENCH=ON \
	  -DRIMLA_BUILD_TESTS=OFF -DRIMLA_BUILD_TOOLS=OFF
	cmake --build $(BENCH) -j $(JOBS) --target rimla_bench
	$(BENCH)/bench/rimla_bench

clean:
	rm -rf build
