# The two entry points of a fresh Debian 12 machine, `make run` and `make test`, and the
# shorter loops of development: `make check`, `make pages`, `make system` (docs/HACKING.md).
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# A build goes on past a step that fails, so that every test it can still build runs.
BUILD_IN = cmake --build $(1) -j $(JOBS) $(2) -- -k 0
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600
export UBSAN_OPTIONS = print_stacktrace=1
export TSAN_OPTIONS = suppressions=$(CURDIR)/tests/tsan.supp

# `make test` runs every set, each through tools/test-set, which notes a set that fails and
# goes on; the last step lists every failure. The builds (ordinary, AddressSanitizer,
# ThreadSanitizer) run one after another; the tests of each build start once it is made, the
# ordinary ones alone, the two sanitizer sets side by side. A build that runs beside tests
# yields to them (nice) and writes to a log.
# What the sanitizer builds run: AddressSanitizer with UndefinedBehaviorSanitizer over every
# test but the checks of the source and the page tests, with LeakSanitizer in the unit tests
# (tests/CMakeLists.txt); ThreadSanitizer over the tests labelled "threads" (tests/CMakeLists.txt
# says how tests get labels).
FAILURES = $(BUILD)/failed-test-sets.txt
SET = @tools/test-set
BESIDE_TESTS = nice -n 10 $(MAKE) --no-print-directory

.PHONY: deps build asan-build tsan-build check pages system test run bench clean \
        test-sets ordinary-build-set ordinary-test-set asan-build-set asan-test-set tsan-build-set tsan-test-set

deps:
	tools/install-deps

build: deps
	$(CONFIGURE) -S . -B $(BUILD)
	$(call BUILD_IN,$(BUILD))

asan-build: deps
	$(CONFIGURE) -S . -B $(ASAN_BUILD) "-DQB_SANITIZE=address;undefined"
	$(call BUILD_IN,$(ASAN_BUILD))

tsan-build: deps
	$(CONFIGURE) -S . -B $(TSAN_BUILD) -DQB_SANITIZE=thread
	$(call BUILD_IN,$(TSAN_BUILD),--target qb_thread_tests)

# The unit tests and the checks of the source: everything that needs no session or browser.
check: build
	$(CTEST) --test-dir $(BUILD) -LE 'session|pages'

# The pages: in Node, in Chromium and in the program's own WebKitGTK view.
pages: build
	$(CTEST) --test-dir $(BUILD)/tests/ui

# Every test in a session of its own (display, bus, sound servers, real desktops), the whole
# program among them.
system: build
	$(CTEST) --test-dir $(BUILD) -L session

test: deps
	@mkdir -p $(BUILD) && rm -f $(FAILURES)
	@$(MAKE) --no-print-directory -j 3 test-sets
	@tools/test-set --report $(FAILURES)

test-sets: ordinary-build-set ordinary-test-set asan-build-set asan-test-set tsan-build-set tsan-test-set

ordinary-build-set:
	$(SET) $(FAILURES) "the ordinary build" $(MAKE) --no-print-directory build

ordinary-test-set: ordinary-build-set
	$(SET) $(FAILURES) "the ordinary tests" $(CTEST) --test-dir $(BUILD)

asan-build-set: ordinary-build-set
	$(SET) --log $(ASAN_BUILD)/make-test.log $(FAILURES) "the AddressSanitizer build" $(BESIDE_TESTS) asan-build

asan-test-set: asan-build-set ordinary-test-set
	$(SET) $(FAILURES) "the tests under AddressSanitizer" \
	       env ASAN_OPTIONS=detect_leaks=0 $(CTEST) --test-dir $(ASAN_BUILD) -LE 'checks|pages'

tsan-build-set: asan-build-set
	$(SET) --log $(TSAN_BUILD)/make-test.log $(FAILURES) "the ThreadSanitizer build" $(BESIDE_TESTS) tsan-build

tsan-test-set: tsan-build-set ordinary-test-set
	$(SET) $(FAILURES) "the tests under ThreadSanitizer" $(CTEST) --test-dir $(TSAN_BUILD) -L threads

run: build
	tools/run-local $(BUILD)

bench: build
	cmake --build $(BUILD) --target benchmarks

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
