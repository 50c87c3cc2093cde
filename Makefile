# Entry points: `make run` builds and starts the program, `make test` builds and runs every test.
# Both first install what is missing (scripts/bootstrap). `make format` rewrites the C++ sources
# as .clang-format says, `make format-check` fails on a file that differs, `make lint` runs
# clang-tidy.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FOLDER ?= $(HOME)/FennimoBackup

.PHONY: all bootstrap build run serve test fuzz format format-check lint clean

all: build

bootstrap:
	@bash scripts/bootstrap

# Warnings stop the build of `make test`; a build of one's own only shows them.
WERROR ?= OFF
test: WERROR = ON

build: bootstrap
	@JOBS=$(JOBS) bash scripts/build "$(BUILD)" -DFENNIMO_WERROR=$(WERROR) $(CMAKE_FLAGS)

run: build
	@bash scripts/run "$(BUILD)" "$(FOLDER)"

# The headless server alone, on loopback, for a folder given as FOLDER=...
serve: build
	mkdir -p "$(FOLDER)"
	$(BUILD)/fennimo-serve "$(FOLDER)"

# The tests build the program themselves, beside the instrumented builds.
test: bootstrap
	@JOBS=$(JOBS) bash scripts/test "$(BUILD)" -DFENNIMO_WERROR=$(WERROR) $(CMAKE_FLAGS)

# The fuzz targets for five minutes each.
fuzz: bootstrap
	@JOBS=$(JOBS) bash scripts/fuzz 300

format: bootstrap
	@bash scripts/format

format-check: bootstrap
	@bash scripts/format --check

lint: bootstrap
	@bash scripts/lint

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-lint
