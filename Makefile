# The project's entry points. Each target sets up what it needs, so a fresh machine needs only
# `make test` or `make demo`.
BUILD_DIR ?= build
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps e2e-deps configure build test unit-test e2e-test demo package format fuzz bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit-test: build e2e-deps
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Node packages of the emulator and the host driver, installed again only when the lock changes.
e2e-deps: e2e/node_modules/.package-lock.json
e2e/node_modules/.package-lock.json: e2e/package.json e2e/package-lock.json | deps
	cd e2e && npm ci --no-audit --no-fund --loglevel=error

e2e-test: build e2e-deps
	cd e2e && QUELT_PLUGIN_BINARY=$(abspath $(BUILD_DIR))/pkg/main/quelt-datasource \
	  QUELT_BUILD_DIR=$(abspath $(BUILD_DIR)) node --test test/

test: unit-test e2e-test

# The plug-in under the host driver against the local emulator: a health check and a few
# dashboard queries, printed as tables.
demo: build e2e-deps
	node e2e/demo.mjs --binary $(abspath $(BUILD_DIR))/pkg/main/quelt-datasource

# The plug-in folder Grafana loads: plugin.json and the executable under the name Grafana looks
# for (<executable>_<os>_<arch>).
package: build
	rm -rf dist/quelt-datasource && mkdir -p dist/quelt-datasource
	cp plugin/plugin.json dist/quelt-datasource/
	cp $(BUILD_DIR)/pkg/main/quelt-datasource dist/quelt-datasource/quelt-datasource_linux_amd64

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
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) dist
