// Random operation sequences on a volume, mirrored in a model of files and folders.
#pragma once

#include "fat_test_util.h"

#include <map>
#include <random>
#include <set>

// Keeps the expected state of a volume beside the real one and drives both with seeded random
// operations. step picks one operation, runs it through the FAT layer and changes the model only
// after the layer reported success, so a failed call leaves the model at the state before it. File
// operations take the path out of stable and name it in in_progress until they succeed, which
// tells a caller what was interrupted by a power cut. verify_all compares the whole volume with
// the model. Both have to agree before the first step.
struct FsModel {
    std::map<std::string, std::string> files; // path as created -> content
    std::set<std::string> dirs{"/"};
};

// Picks go over the sorted map and set of the model, so the same seed, settings and starting model
// repeat the same sequence with the same standard library. Volume and model are borrowed and must
// outlive this object.
class RandomOps {
public:
    RandomOps(FatVolume* v, uint32_t seed, FsModel* model) : v_(v), rng_(seed), m_(model) {}

    // Files closed and untouched since: what a power cut must not damage.
    std::set<std::string> stable;
    // The file (or folder) the last started operation worked on.
    std::string in_progress;
    // With dir_ops false the sequence never renames or removes folders (power-cut runs).
    bool dir_ops = true;
    uint32_t max_file = 200000;

    // One operation; false when the layer reported an error (message in error).
    bool step() {
        uint32_t op = pick(100);
        // The bounds are cumulative percentages: 22 for create, 12 for append, 12 for seek and
        // write, down to 10 for a plain read. With dir_ops false the 8 percent of the folder
        // operations fall through to read_check, which then gets 18. An empty model creates a file
        // whatever was picked, because random_file needs one to choose from.
        if(m_->files.empty() || op < 22) return create();
        if(op < 34) return append();
        if(op < 46) return seek_write();
        if(op < 54) return truncate_file();
        if(op < 62) return mkdir();
        if(op < 70) return unlink_file();
        if(op < 78) return rename_file();
        if(op < 82) return many_files();
        if(op < 86 && dir_ops) return rename_dir();
        if(op < 90 && dir_ops) return remove_empty_dir();
        return read_check();
    }

    std::string error;

    // Reads each file, looks up each folder and compares the entry counts. The first two find what
    // is missing, the counts show stray or doubled entries. It stops at the first difference and
    // leaves the text in error.
    bool verify_all() {
        for(auto& [path, content] : m_->files) {
            std::string got;
            FatResult r = read_file(v_, path.c_str(), &got);
            if(r != FatResultOk) return fail("read " + path, r);
            if(got != content)
                return fail("content of " + path + " (" + std::to_string(got.size()) + " vs " +
                                std::to_string(content.size()) + ")",
                            FatResultOk);
        }
        for(const std::string& d : m_->dirs) {
            FatEntryInfo st;
            FatResult r = fat_stat(v_, d.c_str(), &st);
            if(r != FatResultOk || !(st.attributes & FatAttrDirectory)) return fail("dir " + d, r);
            size_t expect = 0;
            for(auto& [p, c] : m_->files) expect += parent(p) == d;
            // The root is its own parent here, so without the test it would count itself as an
            // entry.
            for(const std::string& s : m_->dirs) expect += s != "/" && parent(s) == d;
            size_t got = list_dir(v_, d.c_str()).size();
            if(got != expect)
                return fail("entries in " + d + ": " + std::to_string(got) + " vs " + std::to_string(expect),
                            FatResultOk);
        }
        return true;
    }

    // Takes an absolute path without a trailing slash. /a/b gives /a, while /a and / both give /,
    // since cutting at position 0 would leave an empty string.
    static std::string parent(const std::string& p) {
        size_t s = p.rfind('/');
        return s == 0 ? "/" : p.substr(0, s);
    }

private:
    // n must be at least 1: with 0 the upper bound wraps to 0xFFFFFFFF and the result could point
    // far outside a container.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    bool fail(const std::string& what, FatResult r) {
        error = what + ": " + fat_result_text(r);
        return false;
    }

    // The running number keeps names apart even where FAT ignores case, so create and rename don't
    // run into names made earlier in the run. The forms vary what the layer has to store: short
    // names, mixed case, spaces and punctuation, non-ASCII UTF-8 and very long names.
    std::string new_name() {
        uint32_t id = counter_++;
        switch(pick(6)) {
        case 0: return "f" + std::to_string(id) + ".txt";
        case 1: return "F" + std::to_string(id) + "_UP.BIN";
        case 2: return "A rather long file name, with spaces; commas and +plus+ " + std::to_string(id) + ".data";
        case 3: return "\xc3\x84rger \xc3\xbc\xc3\x9f \xe2\x82\xac " + std::to_string(id);
        case 4: return std::string(180, 'x') + std::to_string(id); // sleuthkit cuts FAT names at 200
        default: return "mixed.Case." + std::to_string(id) + ".Ext";
        }
    }

    std::string random_dir() {
        auto it = m_->dirs.begin();
        std::advance(it, pick(uint32_t(m_->dirs.size())));
        return *it;
    }

    std::string random_file() {
        auto it = m_->files.begin();
        std::advance(it, pick(uint32_t(m_->files.size())));
        return it->first;
    }

    static std::string join(const std::string& d, const std::string& n) { return d == "/" ? "/" + n : d + "/" + n; }

    uint32_t random_size() {
        switch(pick(4)) {
        case 0: return pick(16);
        case 1: return pick(600);
        case 2: return pick(9000);
        default: return pick(max_file);
        }
    }

    // The path leaves stable before the layer is called, since a cut in the middle may leave its
    // content half changed.
    void begin(const std::string& p) {
        in_progress = p;
        stable.erase(p);
    }

    void done(const std::string& p) {
        stable.insert(p);
        in_progress.clear();
    }

    bool create() {
        std::string p = join(random_dir(), new_name());
        begin(p);
        std::string data = pattern(random_size(), counter_);
        FatResult r = write_file(v_, p.c_str(), data, FatModeWrite | FatModeCreateNew);
        if(r != FatResultOk) return fail("create " + p, r);
        m_->files[p] = data;
        done(p);
        return true;
    }

    bool append() {
        std::string p = random_file();
        begin(p);
        std::string data = pattern(random_size() / 4, counter_++);
        FatResult r = write_file(v_, p.c_str(), data, FatModeWrite | FatModeAppend);
        if(r != FatResultOk) return fail("append " + p, r);
        m_->files[p] += data;
        done(p);
        return true;
    }

    bool seek_write() {
        std::string p = random_file();
        begin(p);
        std::string& c = m_->files[p];
        // The start can lie up to 19999 bytes past the end, leaving a gap that must read as zeros;
        // the resize below adds it to the model. A 100-byte file written at 150 with 10 bytes
        // grows to 160, with zeros from 100 to 149.
        uint64_t at = pick(uint32_t(c.size() + 20000));
        std::string data = pattern(pick(20000), counter_++);
        FatFile* f = fat_file_alloc();
        FatResult r = fat_open(f, v_, p.c_str(), FatModeWrite | FatModeRead);
        uint32_t n = 0;
        if(r == FatResultOk) r = fat_seek(f, at);
        if(r == FatResultOk) r = fat_write(f, data.data(), uint32_t(data.size()), &n);
        // Closing runs even after an error, but its result counts only when everything before it
        // went well, so the first error is the one reported.
        FatResult cr = fat_close(f);
        fat_file_free(f);
        if(r == FatResultOk) r = cr;
        if(r != FatResultOk || n != data.size()) return fail("seek-write " + p, r);
        if(c.size() < at + data.size()) c.resize(at + data.size(), '\0');
        c.replace(at, data.size(), data);
        done(p);
        return true;
    }

    bool truncate_file() {
        std::string p = random_file();
        begin(p);
        std::string& c = m_->files[p];
        uint64_t at = c.empty() ? 0 : pick(uint32_t(c.size()));
        FatFile* f = fat_file_alloc();
        FatResult r = fat_open(f, v_, p.c_str(), FatModeWrite);
        if(r == FatResultOk) r = fat_seek(f, at);
        if(r == FatResultOk) r = fat_truncate(f);
        FatResult cr = fat_close(f);
        fat_file_free(f);
        if(r == FatResultOk) r = cr;
        if(r != FatResultOk) return fail("truncate " + p, r);
        c.resize(at);
        done(p);
        return true;
    }

    bool mkdir() {
        std::string d = random_dir();
        int depth = int(std::count(d.begin(), d.end(), '/'));
        if(depth > 8) d = "/";
        std::string p = join(d, pick(2) ? "dir " + std::to_string(counter_++) : new_name());
        in_progress = p;
        FatResult r = fat_mkdir(v_, p.c_str());
        if(r != FatResultOk) return fail("mkdir " + p, r);
        m_->dirs.insert(p);
        in_progress.clear();
        return true;
    }

    bool unlink_file() {
        std::string p = random_file();
        begin(p);
        FatResult r = fat_unlink(v_, p.c_str());
        if(r != FatResultOk) return fail("unlink " + p, r);
        m_->files.erase(p);
        in_progress.clear();
        return true;
    }

    bool rename_file() {
        std::string p = random_file();
        begin(p);
        std::string to = join(random_dir(), new_name());
        FatResult r = fat_rename(v_, p.c_str(), to.c_str());
        if(r != FatResultOk) return fail("rename " + p + " -> " + to, r);
        m_->files[to] = m_->files[p];
        m_->files.erase(p);
        stable.erase(to);
        in_progress = to;
        done(to);
        return true;
    }

    // Puts 25 small files into one folder to make it grow quickly. Each has its own begin and
    // done, so a cut puts only the current one in doubt.
    bool many_files() {
        std::string d = random_dir();
        for(int i = 0; i < 25; i++) {
            std::string p = join(d, "many " + std::to_string(counter_++) + ".txt");
            begin(p);
            std::string data = pattern(pick(300), counter_);
            FatResult r = write_file(v_, p.c_str(), data, FatModeWrite | FatModeCreateNew);
            if(r != FatResultOk) return fail("many " + p, r);
            m_->files[p] = data;
            done(p);
        }
        return true;
    }

    bool rename_dir() {
        std::string d = random_dir();
        if(d == "/") return true;
        std::string target_parent = random_dir();
        // A folder can't move into itself or below. The slash in the prefix matters: for /a it
        // catches /a/b but not /ab. Skipped picks count as success.
        if(target_parent == d || target_parent.compare(0, d.size() + 1, d + "/") == 0) return true;
        std::string to = join(target_parent, "moved " + std::to_string(counter_++));
        in_progress = d;
        FatResult r = fat_rename(v_, d.c_str(), to.c_str());
        if(r != FatResultOk) return fail("rename dir " + d + " -> " + to, r);
        // Swaps the old prefix for the new one: with /a moved to /z/moved 7, the path /a/b/f
        // becomes /z/moved 7/b/f. Keys can't be changed in place, so the model and stable are
        // rebuilt and swapped in.
        auto moved = [&](const std::string& p) -> std::string {
            if(p == d) return to;
            if(p.compare(0, d.size() + 1, d + "/") == 0) return to + p.substr(d.size());
            return p;
        };
        std::map<std::string, std::string> files;
        for(auto& [p, c] : m_->files) files[moved(p)] = c;
        m_->files.swap(files);
        std::set<std::string> dirs, st;
        for(const std::string& p : m_->dirs) dirs.insert(moved(p));
        for(const std::string& p : stable) st.insert(moved(p));
        m_->dirs.swap(dirs);
        stable.swap(st);
        in_progress.clear();
        return true;
    }

    bool remove_empty_dir() {
        for(const std::string& d : m_->dirs) {
            if(d == "/") continue;
            bool empty = true;
            for(auto& [p, c] : m_->files) empty = empty && parent(p) != d;
            for(const std::string& s : m_->dirs) empty = empty && (s == "/" || parent(s) != d);
            if(!empty) continue;
            in_progress = d;
            FatResult r = fat_unlink(v_, d.c_str());
            if(r != FatResultOk) return fail("rmdir " + d, r);
            // d refers to the element erased here, so the method must return without using it or
            // the loop's iterator again.
            m_->dirs.erase(d);
            in_progress.clear();
            return true;
        }
        return true;
    }

    bool read_check() {
        std::string p = random_file();
        std::string got;
        FatResult r = read_file(v_, p.c_str(), &got);
        if(r != FatResultOk) return fail("read " + p, r);
        if(got != m_->files[p]) return fail("content " + p, FatResultOk);
        return true;
    }

    FatVolume* v_;
    std::mt19937 rng_;
    FsModel* m_;
    uint32_t counter_ = 1;
};
