// Throughput of the FAT layer on an image file beside mtools doing the same work on the same
// image: sequential write and read of a 16 MiB file, and creating 200 small files. Each side
// opens (mounts) the image per round, as every mtools command does. Ratios close the report.
#include "image_device.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBigFile = 16u << 20;
constexpr int kSmallFiles = 200;
constexpr uint32_t kSmallSize = 1024;

std::string work_dir() {
    const char* t = getenv("TMPDIR");
    std::string d = std::string(t ? t : "/tmp") + "/tazu_fat_bench";
    mkdir(d.c_str(), 0755);
    return d;
}

std::string image_path(FatFormat f) {
    return work_dir() + (f == FatFormatExfat ? "/exfat.img" : "/fat32.img");
}

bool sh(const std::string& cmd) {
    return system(("MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

struct Mounted {
    ImageDevice image;
    FatVolume* v = nullptr;
    explicit Mounted(FatFormat f) {
        if(!image_open(&image, image_path(f).c_str(), 0)) return;
        v = fat_volume_alloc(&image.device, 0);
        if(fat_mount(v) != FatResultOk) {
            fat_volume_free(v);
            v = nullptr;
        }
    }
    ~Mounted() {
        if(v) {
            fat_unmount(v);
            fat_volume_free(v);
        }
        image_close(&image);
    }
};

void prepare() {
    static bool done = false;
    if(done) return;
    done = true;
    for(FatFormat f : {FatFormatFat32, FatFormatExfat}) {
        std::string p = image_path(f);
        unlink(p.c_str());
        ImageDevice image;
        if(!image_open(&image, p.c_str(), 256ull << 20)) continue;
        FatVolume* v = fat_volume_alloc(&image.device, 0);
        FatMkfsOptions o{f, 0, nullptr};
        fat_mkfs(v, &o);
        fat_volume_free(v);
        image_close(&image);
    }
    std::string big = work_dir() + "/big.bin";
    FILE* out = fopen(big.c_str(), "wb");
    std::vector<char> chunk(1 << 20, 'b');
    for(uint32_t i = 0; out && i < kBigFile / chunk.size(); i++) fwrite(chunk.data(), 1, chunk.size(), out);
    if(out) fclose(out);
    std::string small = work_dir() + "/small";
    mkdir(small.c_str(), 0755);
    std::vector<char> s(kSmallSize, 's');
    for(int i = 0; i < kSmallFiles; i++) {
        FILE* f = fopen((small + "/file" + std::to_string(i) + ".txt").c_str(), "wb");
        if(f) {
            fwrite(s.data(), 1, s.size(), f);
            fclose(f);
        }
    }
}

void ours_write(benchmark::State& state, FatFormat f) {
    prepare();
    std::vector<char> buf(64 << 10, 'w');
    for(auto _ : state) {
        Mounted m(f);
        if(!m.v) return state.SkipWithError("mount");
        FatFile* file = fat_file_alloc();
        fat_open(file, m.v, "/big.bin", FatModeWrite | FatModeCreateAlways);
        for(uint32_t done = 0; done < kBigFile; done += uint32_t(buf.size())) {
            uint32_t n;
            fat_write(file, buf.data(), uint32_t(buf.size()), &n);
        }
        fat_close(file);
        fat_file_free(file);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBigFile);
}

void ours_read(benchmark::State& state, FatFormat f) {
    prepare();
    std::vector<char> buf(64 << 10);
    for(auto _ : state) {
        Mounted m(f);
        if(!m.v) return state.SkipWithError("mount");
        FatFile* file = fat_file_alloc();
        if(fat_open(file, m.v, "/big.bin", FatModeRead) != FatResultOk) return state.SkipWithError("no file");
        uint32_t n = 1;
        while(n) fat_read(file, buf.data(), uint32_t(buf.size()), &n);
        fat_file_free(file);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBigFile);
}

void ours_create(benchmark::State& state, FatFormat f) {
    prepare();
    std::vector<char> data(kSmallSize, 's');
    static int round = 0; // the function runs again for each batch size
    for(auto _ : state) {
        Mounted m(f);
        if(!m.v) return state.SkipWithError("mount");
        std::string dir = "/small" + std::to_string(round++);
        fat_mkdir(m.v, dir.c_str());
        for(int i = 0; i < kSmallFiles; i++) {
            std::string p = dir + "/file" + std::to_string(i) + ".txt";
            FatFile* file = fat_file_alloc();
            fat_open(file, m.v, p.c_str(), FatModeWrite | FatModeCreateAlways);
            uint32_t n;
            fat_write(file, data.data(), uint32_t(data.size()), &n);
            fat_close(file);
            fat_file_free(file);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}

void mtools_write(benchmark::State& state) {
    prepare();
    std::string img = image_path(FatFormatFat32);
    for(auto _ : state)
        if(!sh("mcopy -o -i " + img + " " + work_dir() + "/big.bin ::/big.bin")) return state.SkipWithError("mcopy");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBigFile);
}

void mtools_read(benchmark::State& state) {
    prepare();
    std::string img = image_path(FatFormatFat32);
    for(auto _ : state)
        if(!sh("mtype -i " + img + " ::/big.bin")) return state.SkipWithError("mtype");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBigFile);
}

void mtools_create(benchmark::State& state) {
    prepare();
    std::string img = image_path(FatFormatFat32);
    static int round = 0; // the function runs again for each batch size
    for(auto _ : state) {
        std::string dir = "::/msmall" + std::to_string(round++);
        if(!sh("mmd -i " + img + " " + dir + " && mcopy -i " + img + " " + work_dir() + "/small/* " + dir))
            return state.SkipWithError("mcopy");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallFiles);
}

// Remembers each run's rate and prints ours / mtools at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for(const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if(it == r.counters.end()) it = r.counters.find("items_per_second");
            std::string name = r.benchmark_name();
            size_t cut = name.find("/real_time");
            if(cut != std::string::npos) name.erase(cut);
            if(it != r.counters.end()) rates_[name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nFAT32 image, ours / mtools (above 1: ours is faster):\n");
        for(const char* work : {"write", "read", "create"}) {
            double ours = rates_[std::string("fat32/ours/") + work];
            double peer = rates_[std::string("fat32/mtools/") + work];
            if(ours > 0 && peer > 0)
                printf("  %-7s %6.2f  (ours %.1f, mtools %.1f %s/s)\n", work, ours / peer,
                       std::string(work) == "create" ? ours : ours / 1e6,
                       std::string(work) == "create" ? peer : peer / 1e6,
                       std::string(work) == "create" ? "files" : "MB");
        }
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("fat32/ours/write", ours_write, FatFormatFat32)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("fat32/mtools/write", mtools_write)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("fat32/ours/read", ours_read, FatFormatFat32)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("fat32/mtools/read", mtools_read)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("fat32/ours/create", ours_create, FatFormatFat32)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("fat32/mtools/create", mtools_create)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("exfat/ours/write", ours_write, FatFormatExfat)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("exfat/ours/read", ours_read, FatFormatExfat)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("exfat/ours/create", ours_create, FatFormatExfat)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
