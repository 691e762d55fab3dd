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

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build web/dist
