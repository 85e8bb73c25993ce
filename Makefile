# Convenience targets over the CMake build. `make check` builds and runs the
# tests; `make check-clang` does the same with clang in its own tree, and
# `make check-sanitize` under AddressSanitizer and UndefinedBehaviorSanitizer,
# `make check-tsan` under ThreadSanitizer.
# `make check-valgrind` runs the whole-set suites with the tool under
# Valgrind's memcheck. `make format-check` fails on any source that
# clang-format would change.
# CI (.ci/run) runs them all with WERROR=1.

JOBS ?= $(shell nproc)
BUILD_DIR := build
CLANG_DIR := build-clang
SANITIZE_DIR := build-asan
TSAN_DIR := build-tsan

# Warnings as errors: WERROR=1 on the command line or in the environment
# (`make check WERROR=1`) sets the CMake option TILESTITCH_WERROR in every
# tree these targets configure, and WERROR=0 clears it; unset, a tree keeps
# what it was configured with.
ifeq ($(WERROR),1)
  CMAKE_WERROR := -DTILESTITCH_WERROR=ON
else ifeq ($(WERROR),0)
  CMAKE_WERROR := -DTILESTITCH_WERROR=OFF
else ifneq ($(WERROR),)
  $(error WERROR is 0 or 1, not "$(WERROR)")
endif

# The build tree of `make build` and `make check` holds tilestitch-mpi too
# (and its tests run through mpirun); MPI=0 builds the serial programs alone.
MPI ?= 1
ifeq ($(MPI),1)
  CMAKE_MPI := -DTILESTITCH_MPI=ON
else ifeq ($(MPI),0)
  CMAKE_MPI := -DTILESTITCH_MPI=OFF
else
  $(error MPI is 0 or 1, not "$(MPI)")
endif

.PHONY: deps build check check-clang check-sanitize check-tsan check-valgrind format format-check demo clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_WERROR) $(CMAKE_MPI)
	cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The compiler is fixed when the tree is first configured.
check-clang: deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_DIR) $(CMAKE_WERROR)
	cmake --build $(CLANG_DIR) -j $(JOBS)
	ctest --test-dir $(CLANG_DIR) --output-on-failure -j $(JOBS)

check-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DTILESTITCH_SANITIZE=ON $(CMAKE_WERROR)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# The serial suite under ThreadSanitizer, for the threads that compress and
# decompress chunks; the first race it reports fails the run.
check-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DTILESTITCH_TSAN=ON $(CMAKE_WERROR)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

# The suites that join whole sets, with every run of the tool under Valgrind's
# memcheck: it sees what the sanitizers cannot, reads of uninitialised or
# freed memory inside the netCDF library, which is not instrumented: the
# random sets (60 of them), the small sets, 10 random round trips, the
# round-trip, consistency, data-safety and fuzz regression cases.
VALGRIND := valgrind --error-exitcode=99 -q --leak-check=no
VALGRIND_TESTS := ^seeds/random_set_run\.[^/]*/seed_([1-9]|[1-5][0-9]|60)$$|^fixtures/small_set\.
VALGRIND_TESTS := $(VALGRIND_TESTS)|^seeds/random_round_trip\.[^/]*/seed_([1-9]|10)$$|^shapes/round_trip\.
VALGRIND_TESTS := $(VALGRIND_TESTS)|^fill/round_trip_holes\.|^round_trip_many_tiles\.|(^|/)join_
VALGRIND_TESTS := $(VALGRIND_TESTS)|^inputs/fuzz_(set_)?regression\.|^runs/safety_|^names/safety_|^safety_|deflate_join|/deflated_tile(s|_faults)\.
check-valgrind: build
	scripts/install-deps valgrind
	TILESTITCH_TEST_WRAPPER="$(VALGRIND)" ctest --test-dir $(BUILD_DIR) --output-on-failure \
	  -j $(JOBS) -R '$(VALGRIND_TESTS)'

# Every C++ file of these trees, as clang-format (with .clang-format) would
# write it; `make format` rewrites them so.
FORMAT_FILES = $(shell find src tools tests bench -name '*.cc' -o -name '*.h' | sort)

format-check:
	scripts/install-deps clang-format
	@clang-format --dry-run --Werror $(FORMAT_FILES) || \
	  { echo "format-check: the files above are not as clang-format writes them; run make format" >&2; exit 1; }
	@echo "format-check: $(words $(FORMAT_FILES)) files as clang-format writes them"

format:
	scripts/install-deps clang-format
	clang-format -i $(FORMAT_FILES)

# A demonstration on built-in sample data: split a generated file, join it back, compare.
demo: build
	scripts/demo $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(CLANG_DIR) $(SANITIZE_DIR) $(TSAN_DIR)

# Speed benchmark, not run by CI: `make bench BENCH_ARGS="--record"` also writes
# the table into bench/README.md (bench/speed.sh --help lists the options).
.PHONY: bench bench-mpi bench-threads bench-progress
bench:
	bench/speed.sh $(BENCH_ARGS)

# tilestitch-mpi on 1, 2, 4 and 8 processes beside tilestitch and CDO
# (bench/mpi_speed.sh --help lists the options).
bench-mpi:
	bench/mpi_speed.sh $(BENCH_ARGS)

# Compressed joins at -j 1 to 8 beside nccopy, CDO and tilestitch-mpi;
# BENCH_ARGS="--reference DIR" names the build to compare with.
bench-threads:
	bench/threads.sh $(BENCH_ARGS)

# Joins on a terminal with the progress line and with -q, side by side.
bench-progress:
	bench/progress.sh $(BENCH_ARGS)

# Installation: `make install PREFIX=DIR` puts the programs in DIR/bin, the
# manual pages (gzipped) in DIR/share/man/man1 and the copyright and changelog
# in DIR/share/doc/tilestitch; `make package` builds a Debian package in the
# build directory. `make check-install` (run by CI) installs into a temporary
# prefix and runs what was installed, then builds the package and checks its
# contents and lintian's verdict.
PREFIX ?= /usr/local
.PHONY: install package check-install
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)

check-install: build
	scripts/install-deps man-db lintian
	scripts/check-install $(BUILD_DIR)

# A bounded fuzz run under AddressSanitizer and UndefinedBehaviorSanitizer, in
# its own clang tree, of both targets side by side (tile bytes, whole sets):
# `make fuzz FUZZ_SECONDS=3600` for a longer one by hand. Each target first
# replays the kept inputs once (the generated seeds and the committed
# tests/fuzz/regressions and set-regressions), which fails by the input's
# name. The corpora grow in $(FUZZ_DIR)/fuzz-corpus and fuzz-set-corpus;
# crashes land in fuzz-artifacts/tiles and sets, and the log ends with the
# name and bytes (base64) of each.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DTILESTITCH_FUZZ=ON -DTILESTITCH_SANITIZE=ON \
	  -DTILESTITCH_TESTS=OFF $(CMAKE_WERROR)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target tilestitch_fuzz tilestitch_set_fuzz fuzz_seeds
	tests/fuzz/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)
