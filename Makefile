# Entry points: `make run` builds and starts the program, `make test` builds and runs every test.
# Both first install what is missing (scripts/bootstrap).

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FOLDER ?= $(HOME)/FennimoBackup

.PHONY: all bootstrap build run serve test fuzz clean

all: build

bootstrap:
	@bash scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run "$(BUILD)" "$(FOLDER)"

# The headless server alone, on loopback, for a folder given as FOLDER=...
serve: build
	mkdir -p "$(FOLDER)"
	$(BUILD)/fennimo-serve "$(FOLDER)"

test: build
	@bash scripts/test "$(BUILD)"

# The fuzz targets for five minutes each.
fuzz: bootstrap
	@bash scripts/fuzz 300

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
