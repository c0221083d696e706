# TAZU Bar firmware, run on this machine as a simulated device.
BUILD      ?= build/default
BUILD_ASAN ?= build/asan
BUILD_TSAN ?= build/tsan
BUILD_HOST64 ?= build/host64
STATE      ?= state
RUN_ARGS   ?=
PYTEST     ?= /usr/bin/python3 -m pytest
CMAKE_ARGS  = -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake
JOBS       ?= $(shell nproc)

.PHONY: all setup build host64 run test test-unit test-asan test-tsan test-e2e bench fuzz clean

all: build

# Installs what is missing (as root; idempotent).
setup:
	@tools/ensure_setup.sh

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# The launcher and the rest of the simulated world, built at 64 bits.
$(BUILD_HOST64)/build.ninja: sim/host64/CMakeLists.txt | setup
	cmake -S sim/host64 -B $(BUILD_HOST64) -G Ninja

host64: setup $(BUILD_HOST64)/build.ninja
	ninja -C $(BUILD_HOST64) -j $(JOBS)

# Boots the device through the launcher on the state directory $(STATE) (created on first run).
# RUN_ARGS passes launcher options, e.g. RUN_ARGS=--early-log.
run: build host64
	$(BUILD_HOST64)/launcher/tazu_launcher --firmware $(BUILD)/tazu_firmware --state $(STATE) $(RUN_ARGS)

test-unit: build host64
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	ctest --test-dir $(BUILD_HOST64) -j $(JOBS) --output-on-failure

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_ARGS) -DTAZU_SANITIZE=ON
	ninja -C $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure -L unit

# The kernel layer alone at 64 bits under ThreadSanitizer (there is no 32-bit TSan).
test-tsan: setup
	platform/kernel/tsan.sh $(BUILD_TSAN)

# End to end: pytest drives the launcher and the firmware through the control socket.
test-e2e: build host64
	TAZU_LAUNCHER=$(CURDIR)/$(BUILD_HOST64)/launcher/tazu_launcher TAZU_FIRMWARE=$(CURDIR)/$(BUILD)/tazu_firmware \
		$(PYTEST) -q -p no:cacheprovider tests/control

test: test-unit test-asan test-tsan test-e2e

bench: build
	ninja -C $(BUILD) benches
	@for b in $$(find $(BUILD) -name '*_bench' -type f -executable | sort); do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

# Fuzz targets of the parsers of outside input, for FUZZ_SECONDS each (libFuzzer, clang).
FUZZ_SECONDS ?= 60
fuzz: setup
	platform/gfx/fuzz/run.sh $(FUZZ_SECONDS)
	platform/netkit/fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
