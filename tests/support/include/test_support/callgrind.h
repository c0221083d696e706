// Instruction counts for benchmarks: the program runs itself again under callgrind, with
// `child_env` set to `which` and only `filter`'s benchmarks, which turn collection on around the
// work they measure. Host-side bench code only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace test_support {

// The child's instructions divided by `runs` (the times it did the work), or -1 without valgrind,
// inside the child itself, or when the child left no figures.
inline double callgrind_child_instructions(const char* child_env, const char* which, const char* filter, double runs) {
    static const bool have_valgrind = system("valgrind --version > /dev/null 2>&1") == 0;
    if(!have_valgrind || getenv(child_env)) return -1;
    char exe[512] = {};
    if(readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return -1;
    const std::string out = std::string("/tmp/bench_callgrind.") + which + "." + std::to_string(getpid());
    const std::string cmd = std::string(child_env) + "=" + which +
        " TAZU_HALT=exit valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + out + " " + exe +
        " --benchmark_filter=" + filter + " > /dev/null 2>&1";
    (void)!system(cmd.c_str()); // the figures are in the file it leaves
    FILE* f = fopen(out.c_str(), "r");
    if(!f) {
        fprintf(stderr, "bench: no callgrind figures for %s\n", which);
        return -1;
    }
    char line[256];
    double total = -1;
    while(fgets(line, sizeof(line), f)) {
        if(strncmp(line, "totals:", 7) == 0 || strncmp(line, "summary:", 8) == 0)
            total = atof(line + (line[0] == 't' ? 7 : 8));
    }
    fclose(f);
    remove(out.c_str());
    return total < 0 ? -1 : total / runs;
}

} // namespace test_support
