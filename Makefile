# The project's entry points. Each target sets up what it needs, so a fresh machine needs only
# `make test` or `make demo`.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
RELEASE_DIR ?= build-release
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

PLUGIN_ID := quelt-datasource
VERSION = $(shell node -p "require('./frontend/package.json').version")
ARM64_DIR ?= build-arm64
PACKAGE_DIR := dist/$(PLUGIN_ID)
PACKAGE_ZIP = dist/$(PLUGIN_ID)-$(VERSION).linux_amd64.zip
ARM64_PACKAGE_DIR := dist/linux_arm64/$(PLUGIN_ID)
ARM64_PACKAGE_ZIP = dist/$(PLUGIN_ID)-$(VERSION).linux_arm64.zip

# Sanitizer reports end the test that hit them.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps e2e-deps frontend-deps frontend configure build test unit-test sanitize-test \
  frontend-test e2e-test demo package package-amd64 package-arm64 sign format fuzz fuzz-smoke \
  tsan bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit-test: build e2e-deps
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, without recovery.
sanitize-test: deps e2e-deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DQUELT_SANITIZE=ON -DQUELT_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The tests that run work on several threads (labelled concurrency), under ThreadSanitizer.
TSAN_TESTS := common_test platform_plugin_concurrency_test platform_sqlds_test platform_sql_test \
  platform_hostlog_test
tsan: deps e2e-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DQUELT_TSAN=ON -DQUELT_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L concurrency

# Node packages of the emulator and the host driver, installed again only when the lock changes.
e2e-deps: e2e/node_modules/.package-lock.json
e2e/node_modules/.package-lock.json: e2e/package.json e2e/package-lock.json | deps
	cd e2e && npm ci --no-audit --no-fund --loglevel=error

# The front end: TypeScript and React built by webpack into an AMD module.js.
frontend-deps: frontend/node_modules/.package-lock.json
frontend/node_modules/.package-lock.json: frontend/package.json frontend/package-lock.json | deps
	cd frontend && npm ci --no-audit --no-fund --loglevel=error

frontend: frontend-deps
	cd frontend && npm run build

# The packages Grafana 11.6 shares with plug-ins, the oldest that plugin.json accepts: the
# front end's tests run a second time against them, in jest and in the browser.
.PHONY: frontend-grafana11-deps
frontend-grafana11-deps: frontend/grafana-11/node_modules/.package-lock.json
frontend/grafana-11/node_modules/.package-lock.json: frontend/grafana-11/package.json \
  frontend/grafana-11/package-lock.json | deps
	cd frontend/grafana-11 && npm ci --no-audit --no-fund --loglevel=error

frontend-test: frontend-deps frontend-grafana11-deps
	cd frontend && npm run typecheck && npm test
	cd frontend && npm run typecheck:grafana11 && npm run test:grafana11

# End-to-end tests of what a Grafana server receives: the packaged executable under the host
# driver against the emulator, the packaged front end in Chromium against that executable, and
# the package itself. E2E_BUILD_DIR gives the framework's test plug-in and a place for
# screenshots.
E2E_BUILD_DIR ?= $(ASAN_DIR)
e2e-test: e2e-deps frontend-grafana11-deps package
	cd e2e && QUELT_PLUGIN_BINARY=$(abspath $(PACKAGE_DIR))/$(PLUGIN_ID)_linux_amd64 \
	  QUELT_BUILD_DIR=$(abspath $(E2E_BUILD_DIR)) QUELT_PLUGIN_DIR=$(abspath $(PACKAGE_DIR)) \
	  QUELT_PACKAGE_ZIP=$(abspath $(PACKAGE_ZIP)) \
	  QUELT_PACKAGE_ZIP_ARM64=$(abspath $(ARM64_PACKAGE_ZIP)) node --test test/

# The unit tests run in the sanitizer build (a plain build adds nothing they do not catch there,
# and CI has two cores); `make unit-test` runs them in the plain build.
test: sanitize-test frontend-test e2e-test fuzz-smoke

# The plug-in under the host driver against the local emulator: a health check and a few
# dashboard queries, printed as tables.
demo: build e2e-deps
	node e2e/demo.mjs --binary $(abspath $(BUILD_DIR))/pkg/main/quelt-datasource

# What a Grafana server installs, for each architecture: a folder named after the plug-in (the
# front end, plugin.json, README, CHANGELOG, LICENSE, and the optimised, stripped executable with
# every shared library it needs, the C library's included, beside it) and the same folder as one
# zip: dist/quelt-datasource/ for amd64, dist/linux_arm64/quelt-datasource/ for arm64.
package: package-amd64 package-arm64

package-amd64: deps frontend
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELT_TESTS=OFF \
	  -DQUELT_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quelt-datasource
	bash scripts/make-package $(RELEASE_DIR)/pkg/main/quelt-datasource amd64 $(PACKAGE_DIR) \
	  $(PACKAGE_ZIP)

# The same plug-in cross-built for aarch64 with Debian's cross compilers and :arm64 libraries.
package-arm64: deps frontend
	cmake -S . -B $(ARM64_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELT_TESTS=OFF \
	  -DQUELT_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/toolchain-linux-arm64.cmake) \
	  $(CMAKE_FLAGS)
	cmake --build $(ARM64_DIR) -j $(JOBS) --target quelt-datasource
	bash scripts/make-package $(ARM64_DIR)/pkg/main/quelt-datasource arm64 $(ARM64_PACKAGE_DIR) \
	  $(ARM64_PACKAGE_ZIP)

# Signs both packages privately with Grafana's own tool (a MANIFEST.txt in each folder, for the
# Grafana servers at GRAFANA_ROOT_URLS), then zips them again. Needs a Grafana Cloud access
# policy token with the plugins:write scope in GRAFANA_ACCESS_POLICY_TOKEN.
SIGN_PLUGIN := @grafana/sign-plugin@3.3.3
sign:
	@if [ -z "$$GRAFANA_ACCESS_POLICY_TOKEN" ]; then \
	  echo "sign: GRAFANA_ACCESS_POLICY_TOKEN is not set: make an access policy token with the plugins:write scope in Grafana Cloud and export it" >&2; exit 2; fi
	@if [ -z "$(GRAFANA_ROOT_URLS)" ]; then \
	  echo "sign: GRAFANA_ROOT_URLS is not set: the root URLs of the Grafana servers the private signature is for, comma-separated (e.g. https://grafana.example.com/)" >&2; exit 2; fi
	$(MAKE) package
	for folder in $(PACKAGE_DIR) $(ARM64_PACKAGE_DIR); do \
	  npx --yes $(SIGN_PLUGIN) --distDir $$folder --signatureType private \
	    --rootUrls "$(GRAFANA_ROOT_URLS)" || exit 1; \
	done
	bash scripts/make-package --zip-only $(PACKAGE_DIR) $(PACKAGE_ZIP)
	bash scripts/make-package --zip-only $(ARM64_PACKAGE_DIR) $(ARM64_PACKAGE_ZIP)

format:
	@find . -path ./build\* -prune -o -path ./e2e/node_modules -prune -o \
	  -path ./frontend/node_modules -prune -o \
	  \( -name '*.cpp' -o -name '*.h' \) -print | xargs clang-format -i

# libFuzzer targets, built with clang in their own tree and run for FUZZ_SECONDS each.
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DQUELT_FUZZ=ON \
	  -DQUELT_TESTS=OFF -DQUELT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	@bash scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

# Every fuzzer for a few seconds, as part of the tests.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=5

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(RELEASE_DIR) $(ARM64_DIR) $(FUZZ_DIR) dist \
	  frontend/dist
