# The two entry points of a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CONFIGURE = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

# What the sanitizer builds run: AddressSanitizer with UndefinedBehaviorSanitizer over every
# test but the checks of the source and the page tests, LeakSanitizer over the unit tests; ThreadSanitizer over
# the tests labelled "threads", built alone (tests/CMakeLists.txt says how tests get labels).
TSAN_TARGETS = lib_test thread_test serial_jobs_test upload_test recording_worker_test dictation_controller_test \
               x11_shortcut_test gnome_shortcut_test kde_shortcut_test i18n_exit_probe google_sign_in_test mic_check_test \
               mic_finder_test qb-test-service qb_test_schemas
export UBSAN_OPTIONS = print_stacktrace=1
export TSAN_OPTIONS = suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: deps build sanitizer-builds test run bench clean

deps:
	tools/install-deps

build: deps
	$(CONFIGURE) -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

sanitizer-builds: deps
	$(CONFIGURE) -S . -B $(ASAN_BUILD) "-DQB_SANITIZE=address;undefined"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(CONFIGURE) -S . -B $(TSAN_BUILD) -DQB_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)

test: build sanitizer-builds
	$(CTEST) --test-dir $(BUILD)
	ASAN_OPTIONS=detect_leaks=1 $(CTEST) --test-dir $(ASAN_BUILD) -L unit
	ASAN_OPTIONS=detect_leaks=0 $(CTEST) --test-dir $(ASAN_BUILD) -LE 'unit|checks|pages'
	$(CTEST) --test-dir $(TSAN_BUILD) -L threads

run: build
	tools/run-local $(BUILD)

bench: build
	cmake --build $(BUILD) --target benchmarks

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
