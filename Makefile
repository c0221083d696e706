# TAZU Bar firmware, run on this machine as a simulated device.
#
# ARCH=32 builds the firmware at the device's pointer size (the reference for its memory figures);
# ARCH=64 builds it as a native 64-bit program. The default is 32 where this machine runs 32-bit
# programs and 64 where it cannot (the set-up probes it once and keeps the answer in build/).
SETUP_MK := build/setup$(if $(ARCH),-$(ARCH)).mk
-include $(SETUP_MK)
ARCH ?= $(TAZU_ARCH_DEFAULT)

BUILD      ?= build/fw$(ARCH)
BUILD_ASAN ?= build/asan$(ARCH)
BUILD_TSAN ?= build/tsan64
BUILD_HOST64 ?= build/host64
STATE      ?= state
RUN_ARGS   ?=
# Debian's interpreter, whose modules tools/setup.sh installs (as the build's cmake/python.cmake).
PYTHON     ?= $(firstword $(wildcard /usr/bin/python3) python3)
PYTEST     ?= $(PYTHON) -m pytest
JOBS       ?= $(shell nproc)
# The compiler cache lives outside the clone, so a fresh clone builds warm.
export CCACHE_DIR ?= $(HOME)/.cache/tazu-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

CMAKE_COMMON = -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
CMAKE_ARGS = $(CMAKE_COMMON) $(if $(filter 32,$(ARCH)),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake)
# The threaded tests of the kernel layer, the core runtime and the services, under ThreadSanitizer
# (64 bits only: there is no 32-bit runtime).
TSAN_TESTS = tazu_kernel_test tazu_kernel_stress vuxo_core_event_loop_test vuxo_core_record_test \
	vuxo_core_sync_test vuxo_core_thread_test tazu_storage_test intercom_link_test tazu_timer_test \
	tazu_usb_network_test tazu_lottie_test tazu_power_test
TSAN_REGEX = ^($(subst $() ,|,$(strip $(TSAN_TESTS))))

.PHONY: all setup build host64 run cloud test test-style device-check test-unit test-asan test-tsan test-e2e bench fuzz clean

all: build

# Installs what is missing (as root; idempotent) and probes the machine.
$(SETUP_MK): tools/setup.sh tools/ensure_setup.sh tools/probe_arch.sh
	@tools/ensure_setup.sh "$(ARCH)" $@
setup: $(SETUP_MK)

$(BUILD)/build.ninja: CMakeLists.txt | $(SETUP_MK)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

# What `make run` and the end-to-end tests start: the firmware, the network and display probe
# firmwares and the card tool that provisions a new state directory's card.
build: $(SETUP_MK) $(BUILD)/build.ninja
	@echo "build: $(ARCH)-bit firmware in $(BUILD)"
	ninja -C $(BUILD) -j $(JOBS) tazu_firmware tazu_netkit_probe tazu_display_probe tazu_card tazu_update_stage

# The launcher and the rest of the simulated world, built at 64 bits.
$(BUILD_HOST64)/build.ninja: sim/host64/CMakeLists.txt | $(SETUP_MK)
	cmake -S sim/host64 -B $(BUILD_HOST64) $(CMAKE_COMMON)

host64: $(SETUP_MK) $(BUILD_HOST64)/build.ninja
	ninja -C $(BUILD_HOST64) -j $(JOBS)

# Boots the device through the launcher on the state directory $(STATE) (created on first run).
# RUN_ARGS passes launcher options, e.g. RUN_ARGS=--early-log.
run: build host64
	$(BUILD_HOST64)/launcher/tazu_launcher --firmware $(BUILD)/tazu_firmware --state $(STATE) $(RUN_ARGS)

# The test broker and the test cloud beside `make run` (in a terminal of its own); commands on
# standard input, CLOUD_ARGS=--auto-confirm links at the first PIN request.
CLOUD_ARGS ?=
cloud:
	$(PYTHON) tools/cloud/cloud.py --with-broker build/cloud/run $(CLOUD_ARGS)

# The unit tests, built once, under AddressSanitizer and UndefinedBehaviorSanitizer; and the
# simulated world's own tests.
test-asan: $(SETUP_MK)
	@echo "test-asan: $(ARCH)-bit unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_ARGS) -DTAZU_SANITIZE=ON
	ninja -C $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure -L unit

test-unit: test-asan host64
	ctest --test-dir $(BUILD_HOST64) -j $(JOBS) --output-on-failure

# The threaded tests at 64 bits under ThreadSanitizer.
test-tsan: $(SETUP_MK)
	@echo "test-tsan: 64-bit threaded tests under ThreadSanitizer"
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_COMMON) -DTAZU_TSAN=ON
	ninja -C $(BUILD_TSAN) -j $(JOBS) $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $$TSAN_OPTIONS" \
		ctest --test-dir $(BUILD_TSAN) -j $(JOBS) --output-on-failure -R '$(TSAN_REGEX)'

# End to end: pytest drives the launcher and the firmware through the control socket.
test-e2e: build host64
	TAZU_LAUNCHER=$(CURDIR)/$(BUILD_HOST64)/launcher/tazu_launcher TAZU_FIRMWARE=$(CURDIR)/$(BUILD)/tazu_firmware \
		$(PYTEST) -q -p no:cacheprovider tests/control

# The tree's form: sources formatted as .clang-format says, and no include across the layers
# (the compiler lists each firmware source's headers).
test-style: $(SETUP_MK) $(BUILD)/build.ninja
	tools/check_format.sh
	$(PYTHON) tools/check_layers.py $(BUILD)

# The firmware's sources compiled and linked for the device's Cortex-M33 (with cJSON and zlib),
# and its flash and RAM use against the slot and SRAM: a host-only header or call fails here.
device-check: $(SETUP_MK) $(BUILD)/build.ninja
	$(PYTHON) tools/device_check.py -j $(JOBS) $(BUILD)

test: $(SETUP_MK)
	@echo "test: the $(ARCH)-bit suite$(if $(filter no,$(TAZU_RUNS_32)), (this machine does not run 32-bit programs)), then the 64-bit ThreadSanitizer suite"
	$(MAKE) --no-print-directory ARCH=$(ARCH) test-style
	$(MAKE) --no-print-directory ARCH=$(ARCH) device-check
	$(MAKE) --no-print-directory ARCH=$(ARCH) test-unit
	$(MAKE) --no-print-directory ARCH=$(ARCH) test-tsan
	$(MAKE) --no-print-directory ARCH=$(ARCH) test-e2e

bench: build host64
	ninja -C $(BUILD) benches
	@echo "bench: $(ARCH)-bit build"
	@for b in $$(find $(BUILD) -name '*_bench' -type f -executable | sort); do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

# Fuzz targets of the parsers of outside input, for FUZZ_SECONDS each (libFuzzer, clang).
FUZZ_SECONDS ?= 60
fuzz: $(SETUP_MK)
	FUZZ_ARCH=$(ARCH) platform/gfx/fuzz/run.sh $(FUZZ_SECONDS)
	FUZZ_ARCH=$(ARCH) platform/netkit/fuzz/run.sh $(FUZZ_SECONDS)
	FUZZ_ARCH=$(ARCH) lib/anim_file/fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
