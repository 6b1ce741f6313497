# Build entry points. Every target first installs what is missing.
JOBS ?= $(shell nproc)
GEN := -G Ninja
# Looked up when a recipe runs, after `deps` has installed ccache: decided
# earlier, a fresh machine's first build would go without it and the next
# command, finding it, would configure again and rebuild everything.
LAUNCHER = $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Most targets use the run-time kit's precompiled header: ccache reuses those
# compilations only when told that the header's defines and times are safe.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build test asan tsan bench fuzz demo clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithAssert $(LAUNCHER) >/dev/null
	@cmake --build build -j $(JOBS)

# Builds the two programs (the README's next steps use both) and opens the
# client's demo: made-up friends, no network.
demo: deps
	@cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithAssert $(LAUNCHER) >/dev/null
	@cmake --build build -j $(JOBS) --target plumtrove pt-server
	@build/plumtrove/plumtrove --demo

test: build
	@cd build && ctest --output-on-failure -j $(JOBS)

# The whole suite under the address and undefined-behaviour sanitizers.
asan: deps
	@cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithAssert -DPT_SANITIZE=ON $(LAUNCHER) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# Thread sanitizer build; TSAN_TARGETS selects what is built (default: all)
# and TSAN_TESTS which tests run (a ctest -R pattern).
TSAN_TESTS ?= .
TSAN_TARGETS ?= all
tsan: deps
	@cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithAssert -DPT_TSAN=ON $(LAUNCHER) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# BENCH_FILTER picks benchmarks by name (a Google Benchmark filter), e.g.
# 'Tcp|Quic|Verified|Stream256' for the transfer figures alone.
BENCH_FILTER ?=
bench: deps
	@cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DPT_BENCH=ON $(LAUNCHER) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@./scripts/run-benchmarks.sh build-bench '$(BENCH_FILTER)'

# Fuzzing under the address and undefined-behaviour sanitizers, with
# coverage-guided mutation: FUZZ_TIME seconds per target, FUZZ_TARGETS a
# pattern of target names (see fuzz/README.md).
FUZZ_TIME ?= 60
FUZZ_TARGETS ?= .
fuzz: deps
	@cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithAssert -DPT_SANITIZE=ON -DPT_FUZZ_COVERAGE=ON $(LAUNCHER) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@./scripts/run-fuzz.sh build-fuzz $(FUZZ_TIME) '$(FUZZ_TARGETS)'

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
