# Two entry points for a fresh machine:
#   make demo       set up, build and run the VIO with SLAM and the mesh over the moving EuRoC
#                   segment through the public API, printing the run and its ATE against the
#                   Leica positions and writing the trajectory, the map points, the mesh and a
#                   picture from above into build/demo-output; then replay the session it
#                   recorded from Python and compare the poses
#   make test       set up, build and run every test
# and checks of the same tree under other compilers and instrumentation:
#   make sanitize   every test under the address and undefined-behaviour sanitizers
#   make tsan       the threaded tests (ctest label "threads") under the thread sanitizer
#   make clang      every test built with clang
#   make pip-check  `pip install .` of this tree into a new virtual environment, then the package
#                   imported from another folder and its type stubs read by mypy
#   make docs-images  `make demo`, then its picture from above copied to docs/images/top_view.png,
#                   the picture that README.md shows
#   make readme-figures  the figures table of README.md measured again with tools/euroc_draws
#                   (seeds 0-7, each mode, the defaults and config/euroc.yaml) and written into it
#   make config-draws  the draws of that table at start cuts 0-3 s: the five modes with the
#                   defaults and with the configuration meant for each, seeds 0-7, on the moving
#                   segment (320 runs, DRAWS_JOBS at a time); euroc_draws' report with its closing
#                   table, also written to $(BUILD_DIR)/config-draws.txt
#   make slam-figures  the figures of the SLAM limits of docs/slam-and-maps.md and README.md
#                   measured again with tools/euroc_run on the 30 s feature flight and written in
#   make fuzz       the libFuzzer harnesses of the readers of outside text, built with clang and the
#                   whole library instrumented, in $(FUZZ_BUILD_DIR) (tests/fuzz/CMakeLists.txt
#                   says how to run them)
BUILD_DIR ?= build
FUZZ_BUILD_DIR ?= build-fuzz
EUROC_SEGMENT ?= ../shared/data/euroc-mh01-segment
DEMO_OUTPUT = $(BUILD_DIR)/demo-output
# Runs at a time of make config-draws: each run takes one core.
DRAWS_JOBS ?= 3
DEMO_RECORDING = $(BUILD_DIR)/demo-recording
# Jobs of each build and test run: one per core, fewer where the memory available would not hold
# them (scripts/jobs says what a job takes); JOBS=N sets them all.
jobs = $(or $(JOBS),$(shell scripts/jobs $(1)))
PLAIN_JOBS = $(call jobs,plain)
INSTRUMENTED_JOBS = $(call jobs,instrumented)
# Camera videos recorded without loss, so that a replay sees the very frames of the live run.
LOSSLESS_RECORDING = "-recorderColorCodec=ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2" \
  -recorderPixelFormat=gray
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g

.PHONY: demo docs-images readme-figures config-draws test setup setup-clang build sanitize tsan clang fuzz pip-check

demo: build
	@if [ -d $(EUROC_SEGMENT) ]; then \
	  echo "==== The moving EuRoC segment with SLAM and the mesh through the public API: demo/euroc_demo ===="; \
	  rm -rf $(DEMO_RECORDING) $(DEMO_OUTPUT); \
	  $(BUILD_DIR)/demo/euroc_demo $(EUROC_SEGMENT) $(EUROC_SEGMENT)/calibration.json $(DEMO_OUTPUT) \
	    config/euroc_slam_mesh.yaml -recordingPath=$(DEMO_RECORDING) $(LOSSLESS_RECORDING) \
	    && echo "==== The session recorded by it ($(DEMO_RECORDING)) replayed from Python ====" \
	    && PYTHONPATH=$(BUILD_DIR)/python $$(scripts/python) demo/replay_from_python.py \
	      $(DEMO_RECORDING) $(DEMO_OUTPUT)/trajectory.txt; \
	else \
	  echo "make demo: the recording $(EUROC_SEGMENT) is absent, so there is nothing to run."; exit 1; \
	fi

docs-images: demo
	mkdir -p docs/images
	cp $(DEMO_OUTPUT)/top_view.png docs/images/top_view.png

readme-figures: build
	$$(scripts/python) scripts/readme_figures.py --build $(BUILD_DIR) --write

# readme_figures.py's draws over four start cuts: the README's rows are among the sweep's.
config-draws: build
	$$(scripts/python) scripts/readme_figures.py --build $(BUILD_DIR) --jobs $(DRAWS_JOBS) --sweep \
	  > $(BUILD_DIR)/config-draws.txt && cat $(BUILD_DIR)/config-draws.txt

.PHONY: slam-figures
slam-figures: build
	$$(scripts/python) scripts/slam_figures.py --build $(BUILD_DIR) --write

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(PLAIN_JOBS)

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython3_EXECUTABLE=$$(scripts/python)
	cmake --build $(BUILD_DIR) -j $(PLAIN_JOBS)

setup:
	@scripts/setup

setup-clang:
	@scripts/setup clang

sanitize: setup
	cmake -S . -B build-sanitize -G Ninja -DPython3_EXECUTABLE=$$(scripts/python) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLIS_SANITIZE=ON -DQUORLIS_BUILD_BENCHMARKS=OFF
	cmake --build build-sanitize -j $(INSTRUMENTED_JOBS)
	cd build-sanitize && ASAN_OPTIONS=allocator_may_return_null=1 ctest --output-on-failure -j $(INSTRUMENTED_JOBS)

# OpenCV's worker threads are not instrumented: the test programs of this build run OpenCV
# sequentially (tests/support/sequential_opencv.cpp).
tsan: setup
	cmake -S . -B build-tsan -G Ninja -DPython3_EXECUTABLE=$$(scripts/python) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLIS_TSAN=ON -DQUORLIS_BUILD_BENCHMARKS=OFF
	cmake --build build-tsan -j $(INSTRUMENTED_JOBS) --target quorlis_threaded_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan_suppressions.txt" \
	  ctest -L threads --output-on-failure -j $(INSTRUMENTED_JOBS)

clang: setup-clang
	CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DPython3_EXECUTABLE=$$(scripts/python)
	cmake --build build-clang -j $(PLAIN_JOBS)
	cd build-clang && ctest --output-on-failure -j $(PLAIN_JOBS)

# The virtual environment is new each time; pip's CMake build stays in build/pip/ (pyproject.toml),
# so a second check compiles only what changed.
PIP_CHECK_VENV = $(BUILD_DIR)/pip-check-venv
pip-check: setup
	rm -rf $(PIP_CHECK_VENV)
	$$(scripts/python) -m venv $(PIP_CHECK_VENV)
	$(PIP_CHECK_VENV)/bin/python -m pip install --disable-pip-version-check .
	cd / && $(abspath $(PIP_CHECK_VENV))/bin/python -c "import quorlis; print(quorlis.Replay)"
	@echo "==== The installed type stubs: mypy on examples/python/replay_map.py, then on a wrong call ===="
	$(PIP_CHECK_VENV)/bin/python -m pip install -q --disable-pip-version-check mypy
	cd / && $(abspath $(PIP_CHECK_VENV))/bin/python -m mypy --cache-dir /dev/null $(CURDIR)/examples/python/replay_map.py
	printf 'import quorlis\nquorlis.Replay("folder").setPlaybackSpeed("fast")\n' > $(PIP_CHECK_VENV)/wrong_call.py
	cd / && ! $(abspath $(PIP_CHECK_VENV))/bin/python -m mypy --cache-dir /dev/null $(abspath $(PIP_CHECK_VENV))/wrong_call.py

fuzz: setup-clang
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DPython3_EXECUTABLE=$$(scripts/python) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DQUORLIS_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(INSTRUMENTED_JOBS) --target quorlis_fuzzers
