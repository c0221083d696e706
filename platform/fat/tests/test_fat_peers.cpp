// The layer against real peers: images made by mkfs.fat/mkfs.exfat, checked by fsck.fat/fsck.exfat,
// read back by mtools (FAT) and sleuthkit (both), written by mtools.
#include "image_device.h"
#include "random_ops.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// One folder per process (other builds may run these tests at the same time), removed at exit.
std::string g_tmp_root;

// Registered only for a folder this process named itself. The empty check keeps rm from running
// without a path.
void remove_tmp_root() {
    if(!g_tmp_root.empty()) (void)!system(("rm -rf '" + g_tmp_root + "'").c_str());
}

// The folder is made on the first call and the same path is returned from then on. A folder given
// through TAZU_FAT_TMP is kept at exit, so its images can be looked at afterwards. The result of
// mkdir is ignored because the folder may exist already; its parent must exist.
std::string tmp_root() {
    if(g_tmp_root.empty()) {
        const char* t = getenv("TAZU_FAT_TMP");
        g_tmp_root = t ? t : "/tmp/tazu_fat_peers." + std::to_string(getpid());
        mkdir(g_tmp_root.c_str(), 0755);
        if(!t) atexit(remove_tmp_root);
    }
    return g_tmp_root;
}

// Makes one shell word of any string. A single quote cannot be escaped inside single quotes, so
// the word is closed, an escaped quote added and the word opened again: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for(char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; output (stdout and stderr) into *out.
int run(const std::string& cmd, std::string* out = nullptr) {
    // The UTF-8 locale lets the tools handle non-ASCII file names. In a chain joined by && the
    // variables reach the first command and the 2>&1 covers the last one.
    FILE* p = popen(("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + cmd + " 2>&1").c_str(), "r");
    if(!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int rc = pclose(p);
    if(out) *out = text;
    // The tool's own exit code, or -1 if it was ended by a signal, so a crash cannot pass for
    // success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Relies on the shell's exit code for command -v, which is 0 if the tool is found.
bool have(const char* tool) {
    return run(std::string("command -v ") + tool + " >/dev/null") == 0;
}

// Collects a host folder recursively into paths that start with a slash and are relative to root,
// the form FsModel uses, so both can be compared by key. Folders go into dirs, the contents of
// files into files. If root cannot be opened, both stay as they were.
void read_tree(const std::string& root, const std::string& rel, std::map<std::string, std::string>* files,
               std::set<std::string>* dirs) {
    DIR* d = opendir((root + rel).c_str());
    if(!d) return;
    while(dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if(n == "." || n == "..") continue;
        // Skipped at the top level only; deeper down a name with a leading $ is kept and compared.
        if(rel.empty() && n[0] == '$') continue; // sleuthkit's system files
        std::string p = rel + "/" + n;
        struct stat st;
        stat((root + p).c_str(), &st);
        if(S_ISDIR(st.st_mode)) {
            dirs->insert(p);
            read_tree(root, p, files, dirs);
        } else {
            std::ifstream in(root + p, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            (*files)[p] = ss.str();
        }
    }
    closedir(d);
}

enum class Kind { Fat32, Exfat };

// An image file with the block device on it and, once mount() has run, a volume that it owns. The
// peers' tools work on the same file, so the tests close the image before running a tool and
// reopen it afterwards. The volume holds a pointer to dev, so an Image must stay where it was
// built.
struct Image {
    std::string path;
    ImageDevice dev;
    FatVolume* vol = nullptr;

    Image(const std::string& name, uint64_t bytes) : path(tmp_root() + "/" + name) {
        // Removes what an earlier run left under this name, so the test starts on a new file.
        unlink(path.c_str());
        EXPECT_TRUE(image_open(&dev, path.c_str(), bytes));
    }
    ~Image() { close(); }
    // The volume goes first, since unmounting may still write through the device. Tests call this
    // by hand before reopen() or the destructor calls it again, hence vol is cleared.
    void close() {
        if(vol) {
            fat_unmount(vol);
            fat_volume_free(vol);
            vol = nullptr;
        }
        image_close(&dev);
    }
    bool reopen() {
        close();
        // Size 0 instead of a byte count: the file exists by now and what a tool has written into
        // it must be kept.
        return image_open(&dev, path.c_str(), 0);
    }
    // Allocates the volume on the first call after a close. A failed mount is recorded as a test
    // failure, but the volume is still returned.
    FatVolume* mount() {
        if(!vol) vol = fat_volume_alloc(&dev.device, 0);
        EXPECT_EQ(fat_mount(vol), FatResultOk);
        return vol;
    }
};

// Returns an empty string for exit code 0, otherwise the code and the tool's output, so comparing
// with "" prints the reason on failure. Without repair the tools run with -n and leave the image
// unchanged.
std::string fsck(Kind k, const std::string& img, bool repair = false) {
    std::string out;
    std::string cmd =
        k == Kind::Fat32 ? (repair ? "fsck.fat -a " : "fsck.fat -n ") : (repair ? "fsck.exfat -y " : "fsck.exfat -n ");
    int rc = run(cmd + quote(img), &out);
    return rc == 0 ? std::string() : "rc " + std::to_string(rc) + ": " + out;
}

// Every byte of every file, as the peers read it, equals the model.
void expect_peers_read(Kind k, const std::string& img, const FsModel& model) {
    // Sleuthkit reads both formats, mtools FAT alone, so an exFAT image gets one reader and a FAT
    // image two.
    std::vector<std::string> tools = {"tsk"};
    if(k == Kind::Fat32) tools.push_back("mtools");
    for(const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        std::string out_dir = img + "." + tool;
        run("rm -rf " + quote(out_dir));
        mkdir(out_dir.c_str(), 0755);
        std::string log;
        // The -a keeps tsk_recover to allocated files; deleted ones would otherwise turn up beside
        // the model's.
        int rc = tool == "tsk" ? run("tsk_recover -a " + quote(img) + " " + quote(out_dir), &log)
                               : run("mcopy -s -n -m -i " + quote(img) + " ::/ " + quote(out_dir + "/"), &log);
        ASSERT_EQ(rc, 0) << log;
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        read_tree(out_dir, "", &files, &dirs);
        size_t empty_missing = 0;
        for(auto& [p, c] : model.files) {
            auto it = files.find(p);
            // Tolerated for sleuthkit alone. With mtools a missing empty file fails the assertion
            // below, and empty_missing stays 0.
            if(it == files.end() && c.empty() && tool == "tsk") {
                empty_missing++; // sleuthkit writes out no empty files
                continue;
            }
            ASSERT_NE(it, files.end()) << "missing " << p;
            EXPECT_TRUE(it->second == c) << p << ": " << it->second.size() << " bytes, want " << c.size();
        }
        if(tool == "mtools") {
            // Sleuthkit also walks folder entries left behind by renames; mtools must see exactly these.
            EXPECT_EQ(files.size() + empty_missing, model.files.size());
            // The root is in the model's folders but read_tree never reports it, so it is left out
            // here.
            for(const std::string& d : model.dirs)
                if(d != "/") {
                    EXPECT_TRUE(dirs.count(d)) << "missing folder " << d;
                }
        }
        run("rm -rf " + quote(out_dir));
    }
}

const char* mkfs_cmd(Kind k) {
    return k == Kind::Fat32 ? "mkfs.fat -F 32 " : "mkfs.exfat ";
}

// Runs each test once per format. The skip in SetUp keeps the test body from running, and it asks
// for the tools of both formats whichever one is being tested.
class Peers : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        for(const char* t : {"mkfs.fat", "fsck.fat", "mkfs.exfat", "fsck.exfat", "mcopy", "tsk_recover"})
            if(!have(t)) GTEST_SKIP() << t << " is not installed (tools/setup.sh)";
    }
    Kind kind() const { return GetParam(); }
    FatFormat format() const { return kind() == Kind::Fat32 ? FatFormatFat32 : FatFormatExfat; }
    const char* tag() const { return kind() == Kind::Fat32 ? "fat32" : "exfat"; }
};

// Steps and model advance together, and the volume is compared with the model at the end. A failed
// assertion leaves just this helper; the caller goes on to its fsck and peer checks.
void random_run(FatVolume* v, uint32_t seed, int steps, FsModel* model) {
    RandomOps ops(v, seed, model);
    for(int i = 0; i < steps; i++) ASSERT_TRUE(ops.step()) << "step " << i << ": " << ops.error;
    ASSERT_TRUE(ops.verify_all()) << ops.error;
}

TEST_P(Peers, VolumeMadeByThePeerIsWrittenAndChecked) {
    Image img(std::string("peer-") + tag() + ".img", 64ull << 20);
    // The constructor has made a 64 MiB file; it is closed so that mkfs formats it with nobody
    // else holding it open.
    img.close();
    std::string log;
    ASSERT_EQ(run(mkfs_cmd(kind()) + quote(img.path), &log), 0) << log;
    ASSERT_TRUE(img.reopen());
    FsModel model;
    random_run(img.mount(), 7, 700, &model);
    // Closing unmounts the volume, so what it still held back is in the file before fsck and the
    // readers look at it.
    img.close();
    EXPECT_EQ(fsck(kind(), img.path), "");
    expect_peers_read(kind(), img.path, model);
}

TEST_P(Peers, VolumeMadeByUsPassesTheirChecks) {
    Image img(std::string("ours-") + tag() + ".img", 64ull << 20);
    // Allocated by hand because Image::mount() would try to mount a volume that has no file system
    // yet.
    FatVolume* v = fat_volume_alloc(&img.dev.device, 0);
    FatMkfsOptions o{format(), 0, "Zembrik SD"};
    ASSERT_EQ(fat_mkfs(v, &o), FatResultOk);
    fat_volume_free(v);
    img.close();
    // The fresh volume is checked before use, so a fault of the formatting is not mistaken for one
    // of the later writes.
    EXPECT_EQ(fsck(kind(), img.path), "");
    ASSERT_TRUE(img.reopen());
    FsModel model;
    random_run(img.mount(), 8, 700, &model);
    img.close();
    EXPECT_EQ(fsck(kind(), img.path), "");
    expect_peers_read(kind(), img.path, model);
    std::string label;
    if(kind() == Kind::Fat32) {
        run("fatlabel " + quote(img.path), &label);
        // FAT keeps the label in upper case, whereas exFAT below gives it back as it was set.
        EXPECT_EQ(label, "ZEMBRIK SD\n");
    } else {
        run("exfatlabel " + quote(img.path), &label);
        EXPECT_NE(label.find("label: Zembrik SD"), std::string::npos) << label;
    }
}

TEST_P(Peers, PowerCutsLeaveClosedFilesAndFsckRepairsTheRest) {
    // Stands between the volume and the image and counts written sectors. A negative budget means
    // no limit. A write larger than what is left is refused whole: with 5 sectors left, a write of
    // 8 fails and none of it reaches the image.
    struct CutDevice {
        ImageDevice* image;
        int64_t budget;
        static FatDiskStatus write(void* c, const void* buf, uint32_t sector, uint32_t count) {
            auto* d = static_cast<CutDevice*>(c);
            if(d->budget >= 0 && d->budget < count) return FatDiskError;
            if(d->budget >= 0) d->budget -= count;
            return d->image->device.write(d->image->device.context, buf, sector, count);
        }
    };
    for(uint32_t seed = 30; seed < 34; seed++) {
        SCOPED_TRACE(seed);
        Image img(std::string("cut-") + tag() + ".img", 64ull << 20);
        CutDevice cut{&img.dev, -1};
        FatBlockDevice dev = img.dev.device;
        // Starts as a copy of the image's device. Since the context becomes the CutDevice, the
        // callbacks have to be replaced with ones that unwrap it; an original would take it for
        // its own context.
        FatBlockDevice wrapped = dev;
        wrapped.context = &cut;
        wrapped.write = CutDevice::write;
        wrapped.read = [](void* c, void* b, uint32_t s, uint32_t n) {
            auto* d = static_cast<CutDevice*>(c);
            return d->image->device.read(d->image->device.context, b, s, n);
        };
        wrapped.sector_count = [](void* c, uint32_t* n) {
            *n = static_cast<CutDevice*>(c)->image->sectors;
            return FatDiskOk;
        };
        // Not forwarded but left out: the originals expect the image's context, and the volume has
        // to work without them.
        wrapped.erase_block_size = nullptr;
        wrapped.sync = nullptr;
        FatVolume* v = fat_volume_alloc(&wrapped, 0);
        FatMkfsOptions o{format(), 0, nullptr};
        ASSERT_EQ(fat_mkfs(v, &o), FatResultOk);
        ASSERT_EQ(fat_mount(v), FatResultOk);
        FsModel model;
        RandomOps ops(v, seed, &model);
        ops.dir_ops = false;
        ops.max_file = 100000;
        for(int i = 0; i < 80; i++) ASSERT_TRUE(ops.step()) << ops.error;
        // Sectors until the cut, between 500 and 3499. Seed 31 gives 31 * 997 = 30907, the
        // remainder by 3000 is 907, so 1407 sectors.
        cut.budget = 500 + seed * 997 % 3000;
        bool was_cut = false;
        // The first step that fails is taken as the cut. The 400 steps must be enough to use up
        // the budget, or the run has tested nothing.
        for(int i = 0; i < 400 && !was_cut; i++) was_cut = !ops.step();
        EXPECT_TRUE(was_cut);
        // Freed without an unmount, as when the power goes. This volume was never handed to img,
        // so the close below deals with the device alone.
        fat_volume_free(v);
        img.close();
        // Repair, then the volume must be clean.
        fsck(kind(), img.path, true);
        EXPECT_EQ(fsck(kind(), img.path), "");
        ASSERT_TRUE(img.reopen());
        FatVolume* after = img.mount();
        FsModel closed;
        for(const std::string& p : ops.stable) {
            // The file being changed when the write failed may hold its old state, its new one or
            // something between, so it is not compared.
            if(p == ops.in_progress) continue;
            EXPECT_EQ(read_or_error(after, p.c_str()), model.files[p]) << p;
            closed.files[p] = model.files[p];
        }
        img.close();
        // The peers read the closed files intact too (they may also see what the cut left).
        std::string out_dir = img.path + ".rec";
        run("rm -rf " + quote(out_dir));
        mkdir(out_dir.c_str(), 0755);
        ASSERT_EQ(run("tsk_recover -a " + quote(img.path) + " " + quote(out_dir)), 0);
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        read_tree(out_dir, "", &files, &dirs);
        // Empty files are passed over because tsk_recover writes none. A lost file is still
        // noticed: files[p] then yields an empty string, which differs from the content.
        for(auto& [p, c] : closed.files)
            if(!c.empty()) {
                EXPECT_TRUE(files[p] == c) << p;
            }
        run("rm -rf " + quote(out_dir));
    }
}

TEST(PeersFat, FilesWrittenByMtoolsReadBack) {
    if(!have("mkfs.fat") || !have("mcopy")) GTEST_SKIP() << "dosfstools/mtools missing";
    std::string root = tmp_root();
    std::string src = root + "/mtools-src";
    run("rm -rf " + quote(src));
    mkdir(src.c_str(), 0755);
    FsModel model;
    const char* names[7] = {"short.txt",
                            "UPPER.TXT",
                            "A long name with spaces.data",
                            "\xc3\x84rger \xc3\xbc\xc3\x9f.txt",
                            "many.dots.in.name.bin",
                            "lower",
                            nullptr};
    // 251 letters and ".txt" make 255 characters, the longest name allowed. The table points into
    // this string, so it must not change or go away before the loop below is done.
    std::string n255(251, 'n');
    n255 += ".txt";
    names[6] = n255.c_str();
    std::string dir = src + "/Sub Folder";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/deeper").c_str(), 0755);
    model.dirs.insert("/Sub Folder");
    model.dirs.insert("/Sub Folder/deeper");
    int i = 0;
    // 7 names in 3 folders give 21 files. Sizes vary with i: the first file is empty, and number 9
    // has 9 * 7919 = 71271, modulo 70000, so 1271 bytes.
    for(const char* n : names) {
        for(const char* where : {"", "/Sub Folder", "/Sub Folder/deeper"}) {
            std::string data = pattern(size_t(i) * 7919 % 70000, uint32_t(i));
            std::string rel = std::string(where) + "/" + n;
            std::ofstream(src + rel, std::ios::binary) << data;
            model.files[rel] = data;
            i++;
        }
    }
    for(bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "our mkfs" : "mkfs.fat");
        Image img(ours ? "mtools-ours.img" : "mtools-peer.img", 64ull << 20);
        if(ours) {
            FatVolume* v = fat_volume_alloc(&img.dev.device, 0);
            FatMkfsOptions o{FatFormatFat32, 0, nullptr};
            ASSERT_EQ(fat_mkfs(v, &o), FatResultOk);
            fat_volume_free(v);
        }
        img.close();
        std::string log;
        if(!ours) {
            ASSERT_EQ(run("mkfs.fat -F 32 " + quote(img.path), &log), 0) << log;
        }
        ASSERT_EQ(run("mcopy -s -i " + quote(img.path) + " " + quote(src) + "/* ::/", &log), 0) << log;
        ASSERT_TRUE(img.reopen());
        FatVolume* v = img.mount();
        // No steps are run here; the object serves to compare the volume with the model that was
        // filled by hand.
        RandomOps check(v, 1, &model);
        EXPECT_TRUE(check.verify_all()) << check.error;
        // And we can go on writing beside mtools' entries.
        ASSERT_EQ(write_file(v, "/Sub Folder/ours.txt", "ours"), FatResultOk);
        // Removes an entry that mtools wrote, so fsck also judges how its long-name entries were
        // released.
        ASSERT_EQ(fat_unlink(v, "/Sub Folder/short.txt"), FatResultOk);
        img.close();
        EXPECT_EQ(fsck(Kind::Fat32, img.path), "");
        std::string out;
        ASSERT_EQ(run("mtype -i " + quote(img.path) + " '::/Sub Folder/ours.txt'", &out), 0);
        EXPECT_EQ(out, "ours");
    }
}

TEST(PeersFat, OlderFatTypesAreReadAndWritten) {
    if(!have("mkfs.fat") || !have("mcopy") || !have("tsk_recover"))
        GTEST_SKIP() << "dosfstools/mtools/sleuthkit missing";
    // Pairs of FAT width and image size in MiB. mkfs.fat is told the width, and the volume must
    // recognise it by itself on mounting.
    for(auto [bits, mib] : {std::pair<int, int>{16, 64}, std::pair<int, int>{12, 8}}) {
        SCOPED_TRACE(bits);
        Image img("fat" + std::to_string(bits) + ".img", uint64_t(mib) << 20);
        img.close();
        std::string log;
        ASSERT_EQ(run("mkfs.fat -F " + std::to_string(bits) + " " + quote(img.path), &log), 0) << log;
        ASSERT_TRUE(img.reopen());
        FatVolume* v = img.mount();
        FatVolumeInfo info;
        ASSERT_EQ(fat_getfree(v, &info), FatResultOk);
        EXPECT_EQ(info.type, bits == 16 ? FatTypeFat16 : FatTypeFat12);
        FsModel model;
        model.dirs.insert("/Folder with a long name");
        ASSERT_EQ(fat_mkdir(v, "/Folder with a long name"), FatResultOk);
        // Every third file goes to the root and the others to the folder, 20 and 40. Sizes wrap at
        // 40000: number 26 has 40118 - 40000 = 118 bytes.
        for(int i = 0; i < 60; i++) {
            std::string p =
                (i % 3 ? "/Folder with a long name/" : "/") + std::string("File number ") + std::to_string(i) + ".data";
            std::string data = pattern(size_t(i) * 1543 % 40000, uint32_t(i));
            ASSERT_EQ(write_file(v, p.c_str(), data), FatResultOk) << p;
            model.files[p] = data;
        }
        // Removes 9 files, numbers 0, 7 and so on to 56, from both folders. The path must be built
        // exactly as above. Number 1 survives for the append that follows.
        for(int i = 0; i < 60; i += 7) {
            std::string p =
                (i % 3 ? "/Folder with a long name/" : "/") + std::string("File number ") + std::to_string(i) + ".data";
            ASSERT_EQ(fat_unlink(v, p.c_str()), FatResultOk);
            model.files.erase(p);
        }
        ASSERT_EQ(
            write_file(v, "/Folder with a long name/File number 1.data", "appended", FatModeWrite | FatModeAppend),
            FatResultOk);
        model.files["/Folder with a long name/File number 1.data"] += "appended";
        RandomOps check(v, 1, &model);
        EXPECT_TRUE(check.verify_all()) << check.error;
        img.close();
        // Kind::Fat32 merely selects the FAT tools here; fsck.fat and the readers find out the
        // width themselves.
        EXPECT_EQ(fsck(Kind::Fat32, img.path), "");
        expect_peers_read(Kind::Fat32, img.path, model);
    }
}

// Drives the card tool from the command line and checks its work with sfdisk, fsck and a copy back
// out, once for each file system.
TEST(PeersCard, ToolMakesAPartitionedCard) {
    for(const char* t : {"sfdisk", "fsck.exfat", "fsck.fat"})
        if(!have(t)) GTEST_SKIP() << t << " is not installed";
    std::string tool = TAZU_CARD_TOOL;
    std::string root = tmp_root();
    for(const char* fs : {"exfat", "fat32"}) {
        SCOPED_TRACE(fs);
        std::string img = root + "/card-" + fs + ".img";
        unlink(img.c_str());
        std::string log;
        ASSERT_EQ(run(tool + " create " + quote(img) + " --size 200M --bkp-sectors 0x20000 --fs " + fs +
                          " --label 'Zembrik SD'",
                      &log),
                  0)
            << log;
        std::string src = root + "/card-src";
        run("rm -rf " + quote(src) + " && mkdir -p " + quote(src + "/web/js") + " && printf index > " +
            quote(src + "/web/index.html") + " && head -c 100000 /dev/urandom > " + quote(src + "/web/js/app.js") +
            // Larger than the tool's copy buffer and not a multiple of it; and an empty file.
            " && head -c 2500000 /dev/urandom > " + quote(src + "/web/js/big.bin") + " && : > " +
            quote(src + "/web/empty.txt"));
        ASSERT_EQ(run(tool + " put " + quote(img) + " " + quote(src + "/web") + " /ext", &log), 0) << log;
        ASSERT_EQ(run(tool + " put " + quote(img) + " " + quote(src + "/web/index.html") + " /bkp/recovery.html", &log),
                  0)
            << log;
        ASSERT_EQ(run("sfdisk -d " + quote(img), &log), 0);
        std::string type = std::string("type=") + (std::string(fs) == "exfat" ? "7" : "c");
        // 0x20000 sectors are 131072, so the second partition starts at 2048 + 131072 = 133120.
        // Its 276480 sectors end at 409600, which is exactly 200 MiB of 512 bytes. The spaces
        // follow sfdisk's column layout and are part of the match.
        EXPECT_NE(log.find("start=        2048, size=      131072, " + type), std::string::npos) << log;
        EXPECT_NE(log.find("start=      133120, size=      276480, " + type), std::string::npos) << log;
        // Each partition cut out passes fsck.
        for(auto [skip, count, name] : {std::tuple<int, int, const char*>{2048, 131072, "p1"},
                                        std::tuple<int, int, const char*>{133120, 276480, "p2"}}) {
            std::string part = img + "." + name;
            // fsck expects the file system at the start of the file, so the partition is copied
            // out by the same sector numbers as in the table above.
            run("dd if=" + quote(img) + " of=" + quote(part) + " bs=512 skip=" + std::to_string(skip) +
                " count=" + std::to_string(count) + " status=none");
            EXPECT_EQ(fsck(std::string(fs) == "exfat" ? Kind::Exfat : Kind::Fat32, part), "") << name;
            unlink(part.c_str());
        }
        std::string out;
        ASSERT_EQ(run(tool + " get " + quote(img) + " /ext/web " + quote(root + "/card-out"), &log), 0) << log;
        // diff compares both trees in full, so a missing, extra or altered file shows, the empty
        // one and the one of 2500000 bytes included.
        EXPECT_EQ(run("diff -r " + quote(src + "/web") + " " + quote(root + "/card-out"), &out), 0) << out;
        ASSERT_EQ(run(tool + " cat " + quote(img) + " /bkp/recovery.html", &out), 0);
        // The source was written by printf without a newline, so cat must give the bytes alone and
        // add nothing.
        EXPECT_EQ(out, "index");
        ASSERT_EQ(run(tool + " ls " + quote(img) + " /ext -r", &out), 0);
        EXPECT_NE(out.find("/ext/web/js/app.js"), std::string::npos) << out;
        // The second file system uses the same two folder names, so they are removed to keep its
        // comparison free of files from this round.
        run("rm -rf " + quote(root + "/card-out") + " " + quote(src));
        unlink(img.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, Peers, ::testing::Values(Kind::Fat32, Kind::Exfat),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             return i.param == Kind::Fat32 ? "FAT32" : "exFAT";
                         });

} // namespace
