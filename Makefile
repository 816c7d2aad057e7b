# Two entry points: `make demo` (the main job) and `make test` (the whole
# suite).  Both install what a fresh machine lacks, then build with CMake.
BUILD ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test clean

all: build

deps:
	@bash tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DUDF_SANITIZE=$(SANITIZE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash tools/demo $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
