# Top-level entry points; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)

# Every target configures $(BUILD) alike, so none rebuilds what another built. With Debian's build
# flags and the hardening debian/rules asks for (CMake reads no CPPFLAGS, so they join CXXFLAGS, as
# debhelper does), and as debhelper's build type: the tests run on the very objects the packaging
# check then packages (debian/rules, QUORVIX_PREBUILT_DIR), hardening and fortify included.
deb_flags = $(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1))
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$(call deb_flags,CXXFLAGS) $(call deb_flags,CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(call deb_flags,LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(call deb_flags,LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(call deb_flags,LDFLAGS)"

.PHONY: deps build run test test-tsan test-asan test-pristine bench bench-ui bench-gui-memory bench-camera deb symbols clean

deps:
	@scripts/install-deps.sh

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run.sh $(BUILD)/src/quorvix-test-gui

# One test at a time: several measure frame timing, which a parallel neighbour would disturb.
# Except the two longest, which measure none and each keep about one core busy for two minutes:
# the packaging check and the fault suite run side by side first. Both runs always run; either
# failing fails the target.
PAIRED_TESTS = ^(package_check|fault_suite)$$
test: build
	cd $(BUILD) && { QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 -R '$(PAIRED_TESTS)'; paired=$$?; \
	  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -E '$(PAIRED_TESTS)'; rest=$$?; \
	  [ $$paired -eq 0 ] && [ $$rest -eq 0 ]; }

# The same tests built with ThreadSanitizer, and with AddressSanitizer plus UndefinedBehaviorSanitizer,
# each in a folder of its own; tests/sanitizers/ holds the options and suppressions.
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DQUORVIX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	cd $(TSAN_BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DQUORVIX_ASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure

# Capture benchmark against GStreamer, ffmpeg and ffplay in alternating pairs (bench/run.sh, with
# bench/preview.sh), then the UI-stall benchmark (bench/uistall.sh); BENCH_SECONDS, BENCH_PAIRS,
# BENCH_PREVIEW_SECONDS, BENCH_PREVIEW_PAIRS, BENCH_BUSY_SECONDS, BENCH_STILL_RUNS and BENCH_UI_REPS
# shorten it (the head of bench/run.sh lists them all).
bench: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j$(JOBS) --target quorvix-capture quorvix_stillbench quorvix_uistall \
	  quorvix_previewbench quorvix_fakev4l2
	bench/run.sh $(BUILD)
	bench/uistall.sh $(BUILD)

# The UI-stall benchmark alone; BENCH_UI_REPS, BENCH_UI_SYNC_DELAY_MS, BENCH_UI_DIR adjust it.
bench-ui: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j$(JOBS) --target quorvix_uistall quorvix_fakev4l2
	bench/uistall.sh $(BUILD)

# Whether the GUI's memory stays flat after warm-up over a seeded random session (bench/guimemory.sh);
# BENCH_GUI_MEMORY_SECONDS (default 300) and BENCH_GUI_MEMORY_SEED adjust it.
bench-gui-memory: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j$(JOBS) --target quorvix_guimemory
	bench/guimemory.sh $(BUILD)

# The camera path on the fake V4L2 camera: receiving frames, preview, MJPEG passthrough against
# decode-and-re-encode, with ffmpeg on the same camera, then whole 1080p camera movies against
# GStreamer and ffmpeg (bench/camera.sh, bench/passthrough.sh; BENCH_CAMERA_SECONDS), then a survey
# of 20 modes at 2 s each, which must finish in under a minute (bench/survey.sh).
bench-camera: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j$(JOBS) --target quorvix-capture quorvix_streambench quorvix_fakev4l2
	bench/camera.sh $(BUILD)
	bench/survey.sh $(BUILD)

# The Debian packages (debian/: quorvix-test-gui, libquorvixx0, libquorvixx-dev,
# libquorvixx-qt6-designer and their -dbgsym) built with dpkg-buildpackage into $(BUILD)/packages (scripts/build-deb.sh), then checked with
# lintian; an error fails. This is the release build, compiled from nothing in a copy of the sources.
# make test's packaging check (tests/packaging/package_check.sh) makes the same packages from
# $(BUILD) as the tests built it, and installs and tries them.
deb: deps
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" scripts/build-deb.sh $(BUILD)
	lintian -I -E --pedantic $(BUILD)/packages/*.changes

# Rewrites debian/libquorvixx0.symbols from what the packaged library exports (README,
# "Interface version").
symbols: deps
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" scripts/update-symbols.sh $(BUILD)

# The packages installed on a freshly bootstrapped Debian 12 (tests/packaging/pristine_check.sh):
# too slow for make test. Needs root and the network; the root is cached in /var/cache.
test-pristine: deb
	tests/packaging/pristine_check.sh $(BUILD) .

clean:
	rm -rf $(BUILD)
