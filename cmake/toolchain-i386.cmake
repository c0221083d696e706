# The firmware and its tests are 32-bit programs: the device is a 32-bit machine.
# Its arithmetic is the device's: single-precision float in SSE registers (x87's wider
# intermediates round differently from the Cortex-M33's FPU) and a 64-bit time_t and off_t, as
# newlib has them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(TAZU_I386_FLAGS "-m32 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${TAZU_I386_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TAZU_I386_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
