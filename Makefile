# Two entry points for a fresh machine:
#   make demo   set up, build and run the demonstration
#   make test   set up, build and run every test
# and one for the readers of outside text:
#   make fuzz   build the libFuzzer harnesses with clang, the whole library instrumented, in
#               $(FUZZ_BUILD_DIR) (see tests/fuzz/CMakeLists.txt for running them)
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g

.PHONY: demo test setup build fuzz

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

fuzz: setup
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang and its runtime (Debian: clang libclang-rt-dev)"; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DPython3_EXECUTABLE=$$(scripts/python) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DQUORLIS_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target quorlis_fuzzers

setup:
	@scripts/setup
