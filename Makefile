# make test  : install what is missing, configure, build, run every test
# make run   : install, build, run the main job
# make asan  : the same tests under ASan and UBSan
# make fuzz  : build the fuzz targets with clang and run each briefly
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# Warnings fail the build in CI (CI=true) and when asked (WERROR=ON).
WERROR ?= $(if $(filter true 1,$(CI)),ON,OFF)
# ccache hits whatever folder the tree is in (the CMake launcher sets the same
# for builds run without make).
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build test run asan fuzz clean

deps:
	./deps/install.sh

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	./$(BUILD)/bin/uacsvr --register
	./$(BUILD)/bin/main_job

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
