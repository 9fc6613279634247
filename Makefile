# make test  : install what is missing, configure, build, run every test
#              (with CI=true: the CI sequence, make ci, instead)
# make run   : install, build, run the main job
# make setup-package : build the viewer package's folder for the setup program
# make asan  : the same tests under ASan and UBSan
# make fuzz  : build the fuzz targets with clang and run each briefly
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CI_MODE := $(if $(filter true 1,$(CI)),1,)
# Warnings fail the build in CI (CI=true) and when asked (WERROR=ON).
WERROR ?= $(if $(CI_MODE),ON,OFF)
# ccache hits whatever folder the tree is in: paths are hashed relative to the
# tree itself, and the build folders live inside it.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# The sanitized programs run here (the main job) with the leak checker's
# options CTest gives the tests: see NIMBRA_LSAN_OPTIONS in CMakeLists.txt.
export LSAN_OPTIONS ?= intercept_tls_get_addr=0
# glibc's allocator asks for transparent huge pages where the kernel gives
# them on request: the compiler then takes a page fault per 2 MiB of heap
# instead of per 4 KiB (about an eighth of a build's wall time in a VM, where
# faults are dear). Programs under ASan keep their own allocator.
export GLIBC_TUNABLES ?= glibc.malloc.hugetlb=1

.PHONY: deps configure build test run setup-package asan asan-build asan-run fuzz ci ci-build clean

deps:
	./deps/install.sh

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

ifeq ($(CI_MODE),1)
# CI compiles the tree once, with clang under ASan and UBSan (the libraries
# without the fuzzer's coverage): that build runs each fuzz target briefly, the
# main job, and every test (the benchmarks' smoke runs among them). The tests
# come last, so that their CTest summary closes the log. gcc's warnings are
# checked by the developers' plain build.
test: ci
else
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
endif

# The CI build: line tables are all the debug information a sanitizer report
# needs for file:line, and a fraction of the full one to compile and link.
CI_BUILD := $(BUILD)-ci
# Each fuzz target first runs every input of its corpus (the seeds its fixture
# makes at test time), however short its time; CI's seconds are a smoke run
# that mutates from there. Longer fuzzing is `make fuzz` (20 s a target).
CI_FUZZ_SECONDS ?= 1
# CI's compiler cache is always empty, where ccache only adds to every compile.
CI_CCACHE ?= OFF
# A third of the suite's time on two cores is spent waiting (for a window, a
# peer, a server's start), so CI runs two tests per core.
CI_TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
ci-build: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(CI_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_CCACHE=$(CI_CCACHE) \
	  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  -DNIMBRA_SANITIZE=ON -DNIMBRA_FUZZ=ON -DNIMBRA_FUZZ_COVERAGE=OFF -DNIMBRA_FUZZ_SECONDS=$(CI_FUZZ_SECONDS) -DNIMBRA_BENCH=ON \
	  -DNIMBRA_EXAMPLES=OFF -DNIMBRA_UNITY=ON -DNIMBRA_SHUFFLE_GUI=ON -DNIMBRA_WERROR=$(WERROR)
	cmake --build $(CI_BUILD) -j $(JOBS)

ci: ci-build
	cd $(CI_BUILD) && ctest --output-on-failure -L fuzz -j $(JOBS)
	./$(CI_BUILD)/bin/main_job
	cd $(CI_BUILD) && ctest --output-on-failure -LE fuzz -j $(CI_TEST_JOBS) --timeout 900

run: build
	./$(BUILD)/bin/main_job

# The viewer package's folder, from which the setup program installs:
# $(BUILD)/setup-package (programs/QMRSetup/README.md).
setup-package: configure
	cmake --build $(BUILD) -j $(JOBS) --target setup_package

asan-build: deps
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_SANITIZE=ON -DNIMBRA_BENCH=OFF \
	  -DNIMBRA_EXAMPLES=OFF -DNIMBRA_WERROR=$(WERROR)
	cmake --build $(BUILD)-asan -j $(JOBS)

asan: asan-build
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

asan-run: asan-build
	./$(BUILD)-asan/bin/main_job

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_FUZZ=ON -DNIMBRA_BENCH=OFF \
	  -DNIMBRA_EXAMPLES=OFF -DNIMBRA_WERROR=$(WERROR)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target nimbra_fuzz_all
	cd $(BUILD)-fuzz && ctest --output-on-failure -L fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-ci
