# make run   — install what is missing, build what the program needs (the app, the runtime
#              launcher beside it, the front end), start it (HEADLESS=1: the loopback host;
#              COLLAB=1: the collaboration server stand-in beside it)
# make test  — the same set-up, build everything (tests included), then every test suite
BUILD_DIR ?= build/dev
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: all deps web configure build build-app run test test-unit test-web clean bench

all: build

deps:
	@tools/deps.sh

web: deps
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi

# The program and the runtime launcher with its engine script.
APP_TARGETS = orla-quill tarnel_runtime

configure: web
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-app: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(APP_TARGETS)

run: build-app
	@tools/run.sh $(BUILD_DIR)

test: build
	@tools/test.sh $(BUILD_DIR)

# make bench — the benchmark programs, in build/bench (Release). One run of
#   build/bench/bench/perf_bench [--sizes 10000,50000] [--busy N] [folder...]
# prints every ratio of ours against its floor, each with the floor's own figure: the first
# open against a raw full-text load (as the machine is, and with N processes spinning beside
# it), the headless host's memory after a first open against a reopen, and search (over the
# bridge less its empty round trip, and in process) against the raw MATCH; on generated
# vaults of the sizes given and on a copy of each folder given.
bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build web/dist
