# The project's entry points. Each target sets up what it needs, so a fresh machine needs only
# `make test` or `make demo`.
BUILD_DIR ?= build
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test unit-test format fuzz bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit-test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test: unit-test

format:
	@find . -path ./build\* -prune -o -path ./e2e/node_modules -prune -o \
	  \( -name '*.cpp' -o -name '*.h' \) -print | xargs clang-format -i

# libFuzzer targets, built with clang in their own tree and run for FUZZ_SECONDS each.
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DQUELT_FUZZ=ON \
	  -DQUELT_TESTS=OFF -DQUELT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	@bash scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
