# User-facing entry points. Every target installs what it needs first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_REL  ?= build-release
BUILD_FUZZ ?= build-fuzz
BUILD_DEB  ?= build-deb
PREFIX     ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = replies taskfile descriptions ignore inotify emulator credentials progress
JOBS       ?= $(shell nproc)
# Tests mostly wait for the programs they run: twice as many at once as
# there are cores keeps the cores busy.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
WERROR     ?= $(if $(CI),ON,OFF)
CMAKE_ARGS  = -G Ninja -DKESTRO_WERROR=$(WERROR)

.PHONY: all deps build programs test release-werror test-fast test-under-load demo bench fuzz soak chaos install deb clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the three programs and the completion, without the test suite.
programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestro kestrod vanto-emu completion

# The whole suite, then again under ASan+UBSan, then the concurrent parts
# under TSan. The end-to-end drivers are the plain build's: under a
# sanitizer they run that sanitizer's programs.
TSAN_ENV = TSAN_OPTIONS="suppressions=$(CURDIR)/tsan.supp"
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
	$(MAKE) release-werror
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=address
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600
	cd $(BUILD) && KESTRO_PROGRAMS_DIR=$(CURDIR)/$(BUILD_ASAN)/bin KESTRO_PROGRAMS_SANITIZED=address \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -L e2e
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=thread
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target concurrent_tests
	cd $(BUILD_TSAN) && $(TSAN_ENV) ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -L concurrent
	cd $(BUILD) && KESTRO_PROGRAMS_DIR=$(CURDIR)/$(BUILD_TSAN)/bin KESTRO_PROGRAMS_SANITIZED=thread \
	  $(TSAN_ENV) ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -L e2e-concurrent

# The programs as `make bench` and `make deb` build them (-O3), with every
# warning an error: the optimiser sees what a debug build does not.
release-werror: deps
	cmake -S . -B $(BUILD_REL) -G Ninja -DKESTRO_WERROR=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS) --target kestro kestrod vanto-emu

# Only the plain build's suite.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The plain suite beside a CPU and disk hog (stress-ng), RUNS times in a
# row: make test-under-load [RUNS=3].
RUNS ?= 1
test-under-load: build
	@bash scripts/install-deps.sh --load
	bash scripts/under-load.sh $(BUILD) $(RUNS)

# Only the two programs the demo runs, not the tests.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestro vanto-emu
	bash scripts/demo.sh $(BUILD)

bench: deps
	@bash scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD_REL) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS)
	bash bench/run.sh $(BUILD_REL)

# Installs the programs, man pages, completion, systemd units and an example
# task under PREFIX (DESTDIR is honoured): make install PREFIX=/usr/local DESTDIR=/tmp/x
# Only the programs and man pages are built for it, not the tests.
install: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target kestro kestrod vanto-emu man_pages changelog completion user_readme
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of a release build for /usr, in $(BUILD_DEB)/packages.
deb: deps
	cmake -S . -B $(BUILD_DEB) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build $(BUILD_DEB) -j $(JOBS) --target kestro kestrod vanto-emu man_pages changelog completion user_readme
	cd $(BUILD_DEB) && cpack -G DEB -B $(CURDIR)/$(BUILD_DEB)/packages
	@ls $(BUILD_DEB)/packages/*.deb
	lintian --pedantic --fail-on error,warning,info,pedantic $(BUILD_DEB)/packages/*.deb

# The watch-mode model test for longer: make soak [SECONDS=600] [SEED=n]; the
# seconds are shared by its six runs (three link modes, two destinations).
SECONDS ?= 600
SEED ?= 20261215
soak: build
	KESTRO_BIN_DIR=$(CURDIR)/$(BUILD) KESTRO_SOAK_SECONDS=$(SECONDS) KESTRO_SOAK_SEED=$(SEED) \
	  $(BUILD)/bin/e2e_model_test

# The chaos suite for longer: make chaos CHAOS_ITERATIONS=30 [CHAOS_FILES=2000].
CHAOS_ITERATIONS ?= 30
CHAOS_FILES ?= 2000
chaos: build
	KESTRO_BIN_DIR=$(CURDIR)/$(BUILD) KESTRO_CHAOS_ITERATIONS=$(CHAOS_ITERATIONS) \
	  KESTRO_CHAOS_FILES=$(CHAOS_FILES) $(BUILD)/bin/e2e_chaos_test

# Runs every libFuzzer target for FUZZ_SECONDS. New inputs go to a scratch
# directory; crashes are written as crash-* files under $(BUILD_FUZZ)/crashes
# (add each one to fuzz/corpus/<target>/ once it is fixed).
fuzz: deps
	@bash scripts/install-deps.sh --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) $(CMAKE_ARGS) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_SANITIZE=fuzz
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@mkdir -p $(BUILD_FUZZ)/crashes
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/scratch/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  $(BUILD_FUZZ)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/crashes/$$t- \
	    $(BUILD_FUZZ)/scratch/$$t fuzz/corpus/$$t 2>&1 | \
	    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY|Done" ; \
	done

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_REL) $(BUILD_FUZZ) $(BUILD_DEB)
