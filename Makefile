# Convenience targets over the CMake build. `make check` builds and runs the
# tests; `make check-sanitize` does the same in a separate tree under
# AddressSanitizer and UndefinedBehaviorSanitizer; `make check-valgrind` runs
# the whole-set suites with the tool under Valgrind. CI runs all three.

JOBS ?= $(shell nproc)
BUILD_DIR := build
SANITIZE_DIR := build-asan

.PHONY: deps build check check-sanitize demo clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

check-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DTILESTITCH_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# The suites that join whole sets, with every run of the tool under Valgrind's
# memcheck: it sees what the sanitizers cannot, reads of uninitialised or
# freed memory inside the netCDF library, which is not instrumented. Fewer
# random seeds than `make check` runs (60 sets, 10 round trips); CI runs it.
VALGRIND := valgrind --error-exitcode=99 -q --leak-check=no
VALGRIND_TESTS := ^Seeds/RandomSet\.[^/]*/[0-5]?[0-9]$$|^Fixtures/SmallSet\.|^Seeds/RandomRoundTrip\.[^/]*/[0-9]$$
VALGRIND_TESTS := $(VALGRIND_TESTS)|^Shapes/RoundTrip\.|^Fill/Holes\.|^ManyTiles\.|^Inputs/FuzzRegression\.
VALGRIND_TESTS := $(VALGRIND_TESTS)|^Runs/InputsNeverModified\.|^Names/OutputNameTaken\.|^RemoveInputs\.
.PHONY: check-valgrind
check-valgrind: build
	scripts/install-deps valgrind
	TILESTITCH_TEST_WRAPPER="$(VALGRIND)" ctest --test-dir $(BUILD_DIR) --output-on-failure \
	  -j $(JOBS) -R '$(VALGRIND_TESTS)'

# A demonstration on built-in sample data: split a generated file, join it back, compare.
demo: build
	scripts/demo $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)

# Speed benchmark, not run by CI: `make bench BENCH_ARGS="--record"` also writes
# the table into bench/README.md (bench/speed.sh --help lists the options).
.PHONY: bench
bench:
	bench/speed.sh $(BENCH_ARGS)

# Installation: `make install PREFIX=DIR` puts the programs in DIR/bin and the
# manual pages in DIR/share/man/man1; `make package` builds a Debian package in
# the build directory. `make check-install` (run by CI) installs into a
# temporary prefix and runs what was installed.
PREFIX ?= /usr/local
.PHONY: install package check-install
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)

check-install: build
	scripts/install-deps man-db
	@set -e; prefix=$$(mktemp -d); trap 'rm -rf "$$prefix"' EXIT; \
	cmake --install $(BUILD_DIR) --prefix "$$prefix" >/dev/null; \
	version=$$("$$prefix/bin/tilestitch" -V 2>&1); echo "$$version"; \
	"$$prefix/bin/tilesplit" --version; \
	for page in tilestitch tilesplit; do \
	  file="$$prefix/share/man/man1/$$page.1"; \
	  warnings=$$(man --warnings -l "$$file" 2>&1 >/dev/null); \
	  if [ -n "$$warnings" ]; then echo "$$file: $$warnings" >&2; exit 1; fi; \
	  if ! man -l "$$file" | grep -q "^ *$$page  *- "; then echo "$$file: no NAME line" >&2; exit 1; fi; \
	done; \
	echo "check-install: the installed programs run and their manual pages read"

# A bounded fuzz run under AddressSanitizer and UndefinedBehaviorSanitizer, in
# its own clang tree, of both targets side by side (tile bytes, whole sets):
# `make fuzz FUZZ_SECONDS=3600` for a longer one by hand. The corpora grow in
# $(FUZZ_DIR)/fuzz-corpus and fuzz-set-corpus; crashes land in fuzz-artifacts.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DTILESTITCH_FUZZ=ON -DTILESTITCH_SANITIZE=ON \
	  -DTILESTITCH_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target tilestitch_fuzz tilestitch_set_fuzz fuzz_seeds
	tests/fuzz/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)
