# Top-level entry points; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run.sh $(BUILD)/src/quorvix-test-gui

test: build
	# One test at a time: several measure frame timing, which a parallel neighbour would disturb.
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure

# Capture benchmark (bench/run.sh); BENCH_SECONDS, BENCH_BUSY_SECONDS, BENCH_STILL_RUNS shorten it.
bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS) --target quorvix-capture quorvix_stillbench
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
