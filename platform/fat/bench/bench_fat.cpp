// The FAT layer beside mtools, like for like: both run as whole processes on the same image (ours
// as tazu_card, theirs as mcopy), so each side pays its own start, mount and final write-back, and
// each write ends with the image synced (the card tool does it, the bench does it after mcopy). Work:
// a folder of 200, 2,000 and 20,000 files of 1 KiB copied in and out, and one 16 MiB file. The
// names are long ("00042-note.txt") but differ in their first six characters, so neither side
// spends its time on short-name tails (mtools tries numbered tails one by one). Every
// write starts from the same freshly made image; every read reads the same image, filled by mcopy.
// Ratios close the report.
#include "image_device.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kImageBytes = 1ull << 30; // FAT32 with 4 KiB clusters, as on a small card
constexpr uint32_t kBigFile = 16u << 20;
constexpr uint32_t kSmallSize = 1024;
constexpr int kCounts[] = {200, 2000, 20000};

std::string work_dir() {
    const char* t = getenv("TMPDIR");
    std::string d = std::string(t ? t : "/tmp") + "/tazu_fat_bench";
    mkdir(d.c_str(), 0755);
    return d;
}

bool sh(const std::string& cmd) {
    return system(("MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string empty_image(FatFormat f) {
    return work_dir() + (f == FatFormatExfat ? "/empty_exfat.img" : "/empty_fat32.img");
}

// The local tree of one work: <dir>/files/ holding the files.
std::string source_dir(int files) {
    return work_dir() + "/src" + std::to_string(files);
}

std::string filled_image(int files) {
    return work_dir() + "/filled" + std::to_string(files) + ".img";
}

bool make_empty(FatFormat f) {
    std::string p = empty_image(f);
    unlink(p.c_str());
    ImageDevice image;
    if(!image_open(&image, p.c_str(), kImageBytes)) return false;
    FatVolume* v = fat_volume_alloc(&image.device, 0);
    FatMkfsOptions o{f, 0, nullptr};
    bool ok = fat_mkfs(v, &o) == FatResultOk;
    fat_volume_free(v);
    return image_close(&image) && ok;
}

bool prepare() {
    static int state = 0;
    if(state) return state > 0;
    state = -1;
    if(!make_empty(FatFormatFat32) || !make_empty(FatFormatExfat)) return false;
    std::string big = work_dir() + "/big";
    mkdir(big.c_str(), 0755);
    FILE* out = fopen((big + "/big.bin").c_str(), "wb");
    if(!out) return false;
    std::vector<char> chunk(1 << 20, 'b');
    for(uint32_t i = 0; i < kBigFile / chunk.size(); i++) fwrite(chunk.data(), 1, chunk.size(), out);
    fclose(out);
    std::vector<char> s(kSmallSize, 's');
    for(int n : kCounts) {
        std::string d = source_dir(n);
        if(!sh("rm -rf " + d) || mkdir(d.c_str(), 0755) != 0 || mkdir((d + "/files").c_str(), 0755) != 0) return false;
        for(int i = 0; i < n; i++) {
            char name[32];
            snprintf(name, sizeof(name), "/files/%05d-note.txt", i);
            FILE* f = fopen((d + name).c_str(), "wb");
            if(!f) return false;
            fwrite(s.data(), 1, s.size(), f);
            fclose(f);
        }
        std::string img = filled_image(n);
        if(!sh("cp --sparse=always " + empty_image(FatFormatFat32) + " " + img) ||
           !sh("mcopy -s -i " + img + " " + d + "/files ::/"))
            return false;
    }
    std::string img = filled_image(0);
    if(!sh("cp --sparse=always " + empty_image(FatFormatFat32) + " " + img) ||
       !sh("mcopy -i " + img + " " + big + "/big.bin ::/big.bin"))
        return false;
    state = 1;
    return true;
}

enum class Tool { Ours, Mtools };

std::string tool_name(Tool t) {
    return t == Tool::Ours ? "fat32/ours" : "fat32/mtools";
}

// TAZU_CARD picks another build of the card tool (figures before a change).
std::string card_tool() {
    const char* t = getenv("TAZU_CARD");
    return t ? t : TAZU_CARD_TOOL;
}

// The card tool syncs the image it wrote before it exits; mcopy leaves that to the kernel. Both
// writes are timed up to the data being on the disk.
bool sync_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR);
    if(fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Copies a local folder (or the big file) into a fresh image; the copy of the image is not timed.
void copy_in(benchmark::State& state, Tool tool, FatFormat f, int files) {
    if(!prepare()) return state.SkipWithError("prepare");
    std::string img = work_dir() + "/work.img";
    std::string src = files ? source_dir(files) + "/files" : work_dir() + "/big/big.bin";
    std::string cmd = tool == Tool::Ours ? card_tool() + " --part 0 put " + img + " " + src + " /"
                                         : "mcopy -s -i " + img + " " + src + " ::/";
    for(auto _ : state) {
        state.PauseTiming();
        bool fresh = sh("cp --sparse=always " + empty_image(f) + " " + img);
        state.ResumeTiming();
        if(!fresh || !sh(cmd)) return state.SkipWithError("copy in");
        if(tool == Tool::Mtools && !sync_file(img)) return state.SkipWithError("sync");
    }
    if(files)
        state.SetItemsProcessed(int64_t(state.iterations()) * files);
    else
        state.SetBytesProcessed(int64_t(state.iterations()) * kBigFile);
}

// Copies the folder (or the big file) out of the image mcopy filled.
void copy_out(benchmark::State& state, Tool tool, int files) {
    if(!prepare()) return state.SkipWithError("prepare");
    std::string img = filled_image(files);
    std::string out = work_dir() + "/out";
    std::string name = files ? "/files" : "/big.bin";
    std::string cmd = tool == Tool::Ours ? card_tool() + " --part 0 get " + img + " " + name + " " + out + name
                                         : "mcopy -s -i " + img + " ::" + name + " " + out + "/";
    for(auto _ : state) {
        state.PauseTiming();
        bool fresh = sh("rm -rf " + out) && mkdir(out.c_str(), 0755) == 0;
        state.ResumeTiming();
        if(!fresh || !sh(cmd)) return state.SkipWithError("copy out");
    }
    if(files)
        state.SetItemsProcessed(int64_t(state.iterations()) * files);
    else
        state.SetBytesProcessed(int64_t(state.iterations()) * kBigFile);
}

// Remembers each run's rate and prints ours / mtools at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for(const Run& r : runs) {
            if(r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            auto it = r.counters.find("bytes_per_second");
            if(it == r.counters.end()) it = r.counters.find("items_per_second");
            if(it != r.counters.end()) rates_[r.run_name.function_name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nFAT32 image, tazu_card / mcopy as whole processes (above 1: ours is faster):\n");
        for(const char* work : {"write", "read"}) {
            for(int n : kCounts) {
                std::string what = std::string(work) + "/" + std::to_string(n) + "_files";
                double ours = rates_["fat32/ours/" + what], peer = rates_["fat32/mtools/" + what];
                if(ours > 0 && peer > 0)
                    printf("  %-18s %6.2f  (ours %.0f, mtools %.0f files/s)\n", what.c_str(), ours / peer, ours, peer);
            }
            std::string what = std::string(work) + "/16MiB";
            double ours = rates_["fat32/ours/" + what], peer = rates_["fat32/mtools/" + what];
            if(ours > 0 && peer > 0)
                printf("  %-18s %6.2f  (ours %.1f, mtools %.1f MB/s)\n", what.c_str(), ours / peer, ours / 1e6,
                       peer / 1e6);
        }
    }

private:
    std::map<std::string, double> rates_;
};

// Short works are repeated and their median kept: a shared host's bursts of load otherwise decide
// the ratio. The 20,000-file works run long enough to even them out.
void add(const std::string& name, int repetitions, std::function<void(benchmark::State&)> fn) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    if(repetitions > 1) b->Repetitions(repetitions)->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char** argv) {
    for(int n : kCounts) {
        std::string files = "/" + std::to_string(n) + "_files";
        int reps = n < 20000 ? 3 : 1;
        for(Tool t : {Tool::Ours, Tool::Mtools})
            add(tool_name(t) + "/write" + files, reps,
                [t, n](benchmark::State& s) { copy_in(s, t, FatFormatFat32, n); });
        for(Tool t : {Tool::Ours, Tool::Mtools})
            add(tool_name(t) + "/read" + files, reps, [t, n](benchmark::State& s) { copy_out(s, t, n); });
    }
    add("fat32/ours/write/16MiB", 3, [](benchmark::State& s) { copy_in(s, Tool::Ours, FatFormatFat32, 0); });
    add("fat32/mtools/write/16MiB", 3, [](benchmark::State& s) { copy_in(s, Tool::Mtools, FatFormatFat32, 0); });
    add("fat32/ours/read/16MiB", 3, [](benchmark::State& s) { copy_out(s, Tool::Ours, 0); });
    add("fat32/mtools/read/16MiB", 3, [](benchmark::State& s) { copy_out(s, Tool::Mtools, 0); });
    // exFAT, which mtools does not write: ours alone.
    add("exfat/ours/write/2000_files", 3, [](benchmark::State& s) { copy_in(s, Tool::Ours, FatFormatExfat, 2000); });
    add("exfat/ours/write/16MiB", 3, [](benchmark::State& s) { copy_in(s, Tool::Ours, FatFormatExfat, 0); });
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
