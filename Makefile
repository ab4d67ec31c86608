# User-facing entry points. Every target installs what it needs first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_REL  ?= build-release
JOBS       ?= $(shell nproc)
WERROR     ?= $(if $(CI),ON,OFF)
CMAKE_ARGS  = -G Ninja -DKESTRO_WERROR=$(WERROR)

.PHONY: all deps build test test-fast demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, then again under ASan+UBSan, then the concurrent parts
# under TSan.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=address
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=thread
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS="suppressions=$(CURDIR)/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600 -L concurrent

# Only the plain build's suite.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: build
	bash scripts/demo.sh $(BUILD)

bench: deps
	@bash scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD_REL) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS)
	bash bench/run.sh $(BUILD_REL)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_REL)
