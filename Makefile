# TAZU Bar firmware, run on this machine as a simulated device.
BUILD      ?= build/default
BUILD_ASAN ?= build/asan
BUILD_TSAN ?= build/tsan
CMAKE_ARGS  = -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake
JOBS       ?= $(shell nproc)

.PHONY: all setup build run test test-unit test-asan test-tsan bench clean

all: build

# Installs what is missing (as root; idempotent).
setup:
	@tools/ensure_setup.sh

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tazu_firmware

test-unit: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_ARGS) -DTAZU_SANITIZE=ON
	ninja -C $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure -L unit

# The kernel layer alone at 64 bits under ThreadSanitizer (there is no 32-bit TSan).
test-tsan: setup
	platform/kernel/tsan.sh $(BUILD_TSAN)

test: test-unit test-asan test-tsan

bench: build
	ninja -C $(BUILD) benches
	@for b in $$(find $(BUILD) -name '*_bench' -type f -executable | sort); do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf build
