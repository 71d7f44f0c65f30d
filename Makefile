# make run: install what is missing, build, start Tarn.  make test: the same, then every test suite.
BUILD ?= build
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test test-tsan bench clean

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	@[ ! -x scripts/build-ui ] || bash scripts/build-ui
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tarn

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DTARN_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

test: CMAKE_FLAGS += -DTARN_TEST_HOOKS=ON
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-tsan
	@for t in scripts/test.d/*.sh; do [ -e "$$t" ] || continue; echo "== $$t"; bash "$$t" || exit 1; done

# Every benchmark runs, also after one that exits non-zero (as one that misses its figure does); the
# last line names those.
bench: build
	@failed=""; \
	for b in $(BUILD)/bench/bench-*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || failed="$$failed $${b##*/}"; done; \
	echo "Benchmarks that exited non-zero:$${failed:- none}"; \
	[ -z "$$failed" ]

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
