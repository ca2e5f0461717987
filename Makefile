# The build is CMake; this file only drives it.
NATIVE := build/native
JOBS ?= $(shell nproc)

.PHONY: all build demo test clean windows windows-test windows-setup

all: build

$(NATIVE)/CMakeCache.txt:
	cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(NATIVE)/CMakeCache.txt
	cmake --build $(NATIVE) -j $(JOBS)

demo: build
	sh tools/demo.sh $(NATIVE)

test: build
	ctest --test-dir $(NATIVE) --output-on-failure -j $(JOBS)
	@# The Windows suite whenever its tools are here (installing them as root).
	@if windows/setup.sh --check >/dev/null || { [ "$$(id -u)" = 0 ] && windows/setup.sh; }; then \
	  $(MAKE) --no-print-directory windows-test; \
	else \
	  echo "SKIPPED the Windows suite (Rimla.dll under Wine): $$(windows/setup.sh --check)"; \
	  echo "  install what it needs with: sudo make windows-setup"; \
	fi

# ---- 32-bit Windows: Rimla.dll cross-built with mingw-w64, tested under Wine
WINDOWS := build/windows

$(WINDOWS)/CMakeCache.txt:
	cmake --preset windows

windows: $(WINDOWS)/CMakeCache.txt
	cmake --build $(WINDOWS) -j $(JOBS)

# Every suite under Wine, at the code pages it asks for (932 and 1252).  The
# stamp tells CI that the suite ran and passed.
windows-test: windows
	rm -f $(WINDOWS)/windows-suite-passed
	ctest --test-dir $(WINDOWS) --output-on-failure --no-tests=error -j $(JOBS)
	touch $(WINDOWS)/windows-suite-passed

windows-setup:
	windows/setup.sh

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
