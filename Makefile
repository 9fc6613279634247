# make test  : install what is missing, configure, build, run every test
#              (with CI=true: the CI sequence below instead)
# make run   : install, build, run the main job
# make asan  : the same tests under ASan and UBSan
# make fuzz  : build the fuzz targets with clang and run each briefly
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CI_MODE := $(if $(filter true 1,$(CI)),1,)
# Warnings fail the build in CI (CI=true) and when asked (WERROR=ON).
WERROR ?= $(if $(CI_MODE),ON,OFF)
# CI only needs the plain build to build and run: it leaves out debug
# information, which costs more to compile than anything it checks.
DEBUG_INFO ?= $(if $(CI_MODE),OFF,ON)
# ccache hits whatever folder the tree is in: paths are hashed relative to the
# tree itself, and the build folders live inside it.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build test run asan fuzz clean bench-smoke ci

deps:
	./deps/install.sh

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_DEBUG_INFO=$(DEBUG_INFO) -DNIMBRA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

ifeq ($(CI_MODE),1)
# CI runs every test once, under the sanitizers; the plain build is built with
# warnings as errors, runs the main job and each benchmark briefly; the fuzz
# targets run briefly. The sanitizer run comes last so that its CTest summary
# closes the log.
test: ci
else
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
endif

ci: run bench-smoke fuzz asan

run: build
	./$(BUILD)/bin/uacsvr --register
	./$(BUILD)/bin/main_job

bench-smoke: build
	cd $(BUILD) && ctest --output-on-failure -L bench -j $(JOBS)

asan: deps
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_SANITIZE=ON -DNIMBRA_BENCH=OFF \
	  -DNIMBRA_EXAMPLES=OFF -DNIMBRA_WERROR=$(WERROR)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_FUZZ=ON -DNIMBRA_BENCH=OFF \
	  -DNIMBRA_EXAMPLES=OFF -DNIMBRA_WERROR=$(WERROR)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target nimbra_fuzz_all
	cd $(BUILD)-fuzz && ctest --output-on-failure -L fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz
