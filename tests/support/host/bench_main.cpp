// Benchmarks run inside a firmware thread, with the kernel running.
#include <test_support/boot.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

namespace {

void run_all(void*) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tazu_test_boot(run_all, nullptr, 0);
}
