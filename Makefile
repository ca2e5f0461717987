# The build is CMake; this file only drives it.
NATIVE := build/native
JOBS ?= $(shell nproc)
# Every run of the tests gets a /dev/shm of its own (see the script).
PRIVATE_SHM := sh tests/private_shm.sh

.PHONY: all build demo test clean windows windows-test windows-setup windows-package

all: build

# Run as root on a Debian machine, the first configuration installs the
# packages the build lacks (tools/setup.sh); otherwise it names them.  Its
# output goes to a log, shown only when it fails.
$(NATIVE)/CMakeCache.txt:
	@if command -v dpkg-query >/dev/null && ! sh tools/setup.sh --check >/dev/null; then \
	  if [ "$$(id -u)" = 0 ]; then sh tools/setup.sh; \
	  else echo "$$(sh tools/setup.sh --check); install with: sudo tools/setup.sh" >&2; fi; \
	fi
	@mkdir -p $(NATIVE)
	@echo "configuring $(NATIVE) (log: $(NATIVE)/configure.log)"
	@cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(NATIVE)/configure.log 2>&1 || \
	  { cat $(NATIVE)/configure.log; rm -f $(NATIVE)/CMakeCache.txt; exit 1; }

# TARGETS builds only those (the test of the build uses it); empty, all.
TARGETS ?=
build: $(NATIVE)/CMakeCache.txt
	cmake --build $(NATIVE) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

# Only the library and the tool, quietly: the demo should show at once.
demo: $(NATIVE)/CMakeCache.txt
	@echo "building the library and the tool (log: $(NATIVE)/demo-build.log)"
	@cmake --build $(NATIVE) -j $(JOBS) --target rimla_tool >$(NATIVE)/demo-build.log 2>&1 || \
	  { cat $(NATIVE)/demo-build.log; exit 1; }
	@sh tools/demo.sh $(NATIVE)

# Ends with one line over both suites, "N passed, M failed, K skipped", and
# each skipped test with its reason (tests/summary.py reads ctest's JUnit).
# CTEST_ARGS narrows the native suite (say -R '^csv'); WINDOWS_SUITE=off
# leaves the Windows suite out, and says so.
CTEST_ARGS ?=
WINDOWS_SUITE ?= on
test: build
	@rm -f $(NATIVE)/ctest-junit.xml $(WINDOWS)/ctest-junit.xml
	@status=0; \
	$(PRIVATE_SHM) ctest --test-dir $(NATIVE) --output-on-failure -j $(JOBS) \
	  --output-junit ctest-junit.xml $(CTEST_ARGS) || status=1; \
	if [ "$(WINDOWS_SUITE)" = off ]; then \
	  echo "SKIPPED the Windows suite (Rimla.dll under Wine): WINDOWS_SUITE=off"; \
	elif windows/setup.sh --check >/dev/null || { [ "$$(id -u)" = 0 ] && windows/setup.sh; }; then \
	  $(MAKE) --no-print-directory windows-test || status=1; \
	else \
	  echo "SKIPPED the Windows suite (Rimla.dll under Wine): $$(windows/setup.sh --check)"; \
	  echo "  install what it needs with: sudo make windows-setup"; \
	fi; \
	python3 tests/summary.py $(NATIVE)/ctest-junit.xml $(WINDOWS)/ctest-junit.xml || status=1; \
	exit $$status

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
	$(PRIVATE_SHM) sh windows/wine-session.sh $(CURDIR)/$(WINDOWS)/wineprefix \
	  ctest --test-dir $(WINDOWS) --output-on-failure --no-tests=error -j $(JOBS) \
	  --output-junit ctest-junit.xml
	touch $(WINDOWS)/windows-suite-passed

# The kit a Windows developer unpacks: $(WINDOWS)/rimla-<version>-win32.zip
windows-package: $(WINDOWS)/CMakeCache.txt
	cmake --build $(WINDOWS) -j $(JOBS) --target windows_package

windows-setup:
	windows/setup.sh

# ---- benchmarks: Release build, every ratio measured side by side in one run
BENCH := build/bench

# The library and the benchmark are built Release (-O3 -DNDEBUG); the
# terminal shows the table, Google Benchmark's own figures go to a file.
.PHONY: bench
bench:
	@mkdir -p $(BENCH)
	@echo "building $(BENCH) (Release; log: $(BENCH)/build.log)"
	@{ cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DRIMLA_BUILD_BENCH=ON \
	  -DRIMLA_BUILD_TESTS=OFF -DRIMLA_BUILD_TOOLS=OFF && \
	  cmake --build $(BENCH) -j $(JOBS) --target rimla_bench rimla rimla_reader; } >$(BENCH)/build.log 2>&1 || \
	  { cat $(BENCH)/build.log; exit 1; }
	@echo "running the benchmarks (a few minutes; raw figures: $(BENCH)/raw-figures.txt)"
	@$(PRIVATE_SHM) $(BENCH)/bench/rimla_bench --rimla-raw=$(BENCH)/raw-figures.txt
	@echo "running the Python benchmark"
	@$(PRIVATE_SHM) env RIMLA_LIBRARY=$(BENCH)/librimla.so.1 \
	  RIMLA_READER_LIBRARY=$(BENCH)/reader/librimla_reader.so.1 PYTHONPATH=python \
	  RIMLA_BENCH=$(BENCH)/bench/rimla_bench python3 bench/python_bench.py

# ---- sanitizers: the whole native suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, the suites that run threads under
# ThreadSanitizer.  The Python suite and the install check are left out:
# an interpreter or a consumer program built without the sanitizer cannot
# load an instrumented library.  So are the test of the build (it builds
# the project again, uninstrumented) and the shipping runs against a real
# receiver, whose pace an instrumented tool on a small machine cannot keep
# (the ring goes round); the shipping code still runs under the sanitizer
# in the JSON-lines tests.
ASAN := build/asan
TSAN := build/tsan
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS := -fsanitize=thread
TSAN_TESTS := Thread|stress_tests|lock_tests
SANITIZED = -DCMAKE_BUILD_TYPE=Debug -DRIMLA_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(1)" -DCMAKE_CXX_FLAGS="$(1)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(1)" -DCMAKE_SHARED_LINKER_FLAGS="$(1)"

# `make sanitize` ends, as `make test` does, with one line over both runs.
.PHONY: sanitize asan tsan fuzz
sanitize:
	@status=0; \
	$(MAKE) --no-print-directory asan || status=1; \
	$(MAKE) --no-print-directory tsan || status=1; \
	python3 tests/summary.py $(ASAN)/ctest-junit.xml $(TSAN)/ctest-junit.xml || status=1; \
	exit $$status

asan:
	rm -f $(ASAN)/ctest-junit.xml
	cmake -S . -B $(ASAN) $(call SANITIZED,$(ASAN_FLAGS))
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PRIVATE_SHM) ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) --output-junit ctest-junit.xml \
	  -E '^(python|install|build|ship\.end_to_end)'

tsan:
	rm -f $(TSAN)/ctest-junit.xml
	cmake -S . -B $(TSAN) $(call SANITIZED,$(TSAN_FLAGS))
	cmake --build $(TSAN) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 RIMLA_STRESS_RECORDS=100 \
	  $(PRIVATE_SHM) ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) --output-junit ctest-junit.xml \
	  -R '$(TSAN_TESTS)'

# ---- fuzzing: libFuzzer targets built with clang, each run for FUZZ_SECONDS
# on a copy of its seed corpus (fuzz/corpus); any finding fails.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 15
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all \
  -fno-omit-frame-pointer -g

fuzz:
	cmake -S fuzz -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)"
	cmake --build $(FUZZ) -j $(JOBS)
	$(PRIVATE_SHM) fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf build
