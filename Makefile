# The README's two commands are `make run` and `make test`; the rest are their parts.
BUILD      := build
TEST_BUILD := build/test
FUZZ_BUILD := build/fuzz
JOBS       ?= $(shell nproc)

# scripts/install-deps puts a newer Node.js here when the system's is too old for the build.
export PATH := $(CURDIR)/build/tools/node/bin:$(PATH)

.PHONY: deps build run cluster package test test-build test-format test-ts test-native test-browser test-fuzz \
        fuzz fuzz-build test-package bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# CLUSTER=1: the program against a local cluster (scripts/cluster) instead of one service.
run: build
	CLUSTER=$(CLUSTER) scripts/run-local

# Several service instances on a throw-away PostgreSQL behind nginx on 127.0.0.1:3000, until
# `scripts/cluster down`; CLUSTER_ARGS are more options for `scripts/cluster up`.
cluster: build
	scripts/cluster up $(CLUSTER_ARGS)

# The Debian packages and the AppImage, from the release build, into build/packages/.
package: build
	cmake --build $(BUILD) --target packages

# Test builds enable the WebDriver hook that the native end-to-end tests drive the window through.
test-build: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_AUTOMATION=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

# The client's contract tests talk to the real service binary.
test-ts: test-build
	npm run --silent typecheck
	TARNVALE_SERVICE=$(abspath $(TEST_BUILD))/tarnvale-service npm test

test-native: test-build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

test-browser: test-build
	TARNVALE_SERVICE=$(abspath $(TEST_BUILD))/tarnvale-service npm run --silent e2e

test-format: deps
	npm run --silent format:check
	git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format --dry-run --Werror

# The fuzzing build: clang and libFuzzer, with the address and undefined-behaviour sanitisers.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Each parser fuzzed for FUZZ_SECONDS (default 60); what reaches new code joins the saved corpus.
fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) scripts/fuzz

# Each fuzzer replays its saved corpus, crashes found so far included.
test-fuzz: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS)

# Installs and checks the packages, once `make package` has built them in this checkout.
test-package: deps
	@if [ -d $(BUILD)/packages ]; then packaging/tests/package_test.sh $(BUILD)/packages; \
	else echo "test-package: skipped, no packages built (make package builds them)"; fi

test: test-format test-ts test-native test-browser test-fuzz test-package

bench: build
	bench/run

clean:
	rm -rf $(BUILD) dist
