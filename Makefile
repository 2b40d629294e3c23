# Two entry points for a fresh machine:
#   make demo   set up, build and run the demonstration
#   make test   set up, build and run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: demo test setup build sanitize clang

demo: build
	@echo "==== Option help (-h) ===="
	@$(BUILD_DIR)/demo/quorlis_demo -h
	@echo "==== demo/example_config.yaml, then -v=3 -width=640,1280 -maxSuccessfulVisualUpdates=12 ===="
	@$(BUILD_DIR)/demo/quorlis_demo --config demo/example_config.yaml -v=3 -width=640,1280 -maxSuccessfulVisualUpdates=12

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython3_EXECUTABLE=$$(scripts/python)
	cmake --build $(BUILD_DIR) -j $(JOBS)

setup:
	@scripts/setup

# Every test under the address and undefined-behaviour sanitizers.
sanitize: setup
	cmake -S . -B build-sanitize -G Ninja -DPython3_EXECUTABLE=$$(scripts/python) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLIS_SANITIZE=ON -DQUORLIS_BUILD_BENCHMARKS=OFF
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# Every test built with clang instead of g++.
clang: setup
	CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DPython3_EXECUTABLE=$$(scripts/python)
	cmake --build build-clang -j $(JOBS)
	cd build-clang && ctest --output-on-failure -j $(JOBS)
