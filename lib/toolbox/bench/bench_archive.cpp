// Digest and unpack throughput over the in-memory storage (kept small: its files live in the
// device-size heap): SHA-256 of a file, and unpacking a plain and a gzip archive made by GNU tar.
#include <benchmark/benchmark.h>

#include <storage_double.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/tar_archive.h>
#include <vuxo/core/record.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

// Builds the input with host tools and returns the bytes of the finished tar, or an empty string
// when a command in the chain fails. The old directory is removed first, so leftovers from an
// earlier run cannot get into the archive. File a is 256 KiB of random bytes, which gzip can
// hardly shrink; file b is 168894 bytes of counting text, which it shrinks well.
std::string host_archive(bool gzip) {
    const std::string dir = "/tmp/tazu_bench_archive";
    std::string cmd = "rm -rf " + dir + " && mkdir -p " + dir + "/src && head -c 262144 /dev/urandom > " + dir +
        "/src/a && seq 1 30000 > " + dir + "/src/b && tar -C " + dir + "/src -c" + (gzip ? "z" : "") + "f " + dir +
        "/t.tar .";
    if(system(cmd.c_str()) != 0) return "";
    std::ifstream f(dir + "/t.tar", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void BM_Sha256File(benchmark::State& state) {
    storage_double_init();
    // 1 << 19 is 524288 bytes, so each pass hashes 512 KiB.
    std::string data(1 << 19, 'x');
    storage_double_put("/ext/f", data.data(), data.size());
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    uint8_t digest[32];
    // One File object serves all passes; allocating it and filling the storage stay outside the
    // timed loop.
    for(auto _ : state) benchmark::DoNotOptimize(sha256_calc_file(file, "/ext/f", digest, nullptr));
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256File);

void BM_Unpack(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    const std::string archive = host_archive(gzip);
    storage_double_init();
    // Both variants are stored under the same name and opened in the same mode, so the name does
    // not tell gzip from plain.
    storage_double_put("/ext/t.tar", archive.data(), archive.size());
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    for(auto _ : state) {
        // Allocating and freeing the archive object are part of the measured time.
        TarArchive* a = tar_archive_alloc(storage);
        tar_archive_open(a, "/ext/t.tar", TarOpenModeReadAuto);
        benchmark::DoNotOptimize(tar_archive_unpack_to(a, "/ext/out", nullptr));
        tar_archive_free(a);
    }
    vuxo_record_close(RECORD_STORAGE);
    state.SetLabel(gzip ? "gzip" : "plain");
}
BENCHMARK(BM_Unpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
