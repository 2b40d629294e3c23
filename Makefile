# Two entry points for a fresh machine:
#   make demo   set up, build and run the demonstration
#   make test   set up, build and run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: demo test setup build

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
