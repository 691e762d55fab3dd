# make run   — install what is missing, build, start the app (HEADLESS=1: the loopback host;
#              COLLAB=1: the collaboration server stand-in beside it)
# make test  — the same set-up, then every test suite
BUILD_DIR ?= build/dev
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: all deps web build run test test-unit test-web clean bench

all: build

deps:
	@tools/deps.sh

web: deps
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi

build: web
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@tools/run.sh $(BUILD_DIR)

test: build
	@tools/test.sh $(BUILD_DIR)

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build web/dist
