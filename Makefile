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

clean:
	rm -rf build
