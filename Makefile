# The front door. `make run` starts the tracker against the reference backend;
# `make test` installs what is missing, builds and runs every suite.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PRESET ?= ci
PREFIX ?= /usr/local
BUILD := build/$(PRESET)

.PHONY: all setup ui build test test-cpp test-ui run bench format clean install package

all: build

setup:
	@scripts/setup

ui: setup
	@if [ -f package.json ]; then npm run --silent build; fi

build: ui
	cmake --preset $(PRESET) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-ui: ui
	@if [ -f package.json ]; then npm run --silent test; fi

test: build
	@JOBS=$(JOBS) scripts/test $(BUILD)

run: setup
	@scripts/run

bench: ui
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)
	@scripts/bench build/release

format:
	@git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -r clang-format -i
	@if [ -f package.json ]; then npx prettier --write --log-level warn .; fi

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A .deb of an optimised build, written to build/package/.
package: ui
	@JOBS=$(JOBS) packaging/linux/make-deb build/package-release build/package

clean:
	rm -rf build ui-dist
