// tazu_card: makes a card image (MBR, "/bkp" and "/ext") and copies files in and out of it
// through the firmware's FAT layer. See platform/fat/README.md.
#include "image_device.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs one command per call. create builds an image by itself; the other commands open the image
// in a Card, whose resolve picks the partition from the path and mounts it at first use. The tree
// functions recurse over full paths and finish reading a folder before they go deeper, so one
// folder is open at a time. An error is printed where it is found, and only false or exit code 1
// travels up. The Card's destructor unmounts before it closes the image, which the many early
// returns in main rely on.
constexpr uint32_t kBackupSectors = 0x80000;

// Returns the exit code for a bad command line, so callers can return it directly; failed work
// gives 1 instead.
int usage() {
    fprintf(stderr,
            "usage: tazu_card [--part N] COMMAND IMAGE ...\n"
            "  create IMAGE [--size SIZE] [--fs exfat|fat32|auto] [--bkp-sectors N] [--label TEXT]\n"
            "               [--bkp-label TEXT]\n"
            "  ls IMAGE PATH [-r]         list a folder\n"
            "  put IMAGE LOCAL... PATH    copy files or folders in (PATH: folder, or new name)\n"
            "  get IMAGE PATH LOCAL       copy a file or folder out\n"
            "  cat IMAGE PATH             print a file\n"
            "  mkdir IMAGE PATH           make a folder (and its parents)\n"
            "  rm IMAGE PATH [-r]         remove a file or folder\n"
            "  info IMAGE                 type, label and space of both volumes\n"
            "PATH starts with /bkp or /ext (partitions 1 and 2); --part N picks partition N\n"
            "(0: an image without partition table) and then PATH is inside that volume.\n");
    return 2;
}

// Reads a number with an optional K, M or G in powers of 1024: "4G" is 4 << 30, or 4294967296.
// "4GB" is refused because a character is left after the suffix. `out` is written only on success.
bool parse_size(const char* s, uint64_t* out) {
    char* end;
    // strtoull sets errno on overflow but doesn't clear it, so an old value would look like a
    // failure.
    errno = 0;
    // Base 0 also takes hex with 0x and octal with a leading 0.
    unsigned long long v = strtoull(s, &end, 0);
    if(errno || end == s) return false;
    switch(*end) {
    case 'k':
    case 'K': v <<= 10, end++; break;
    case 'm':
    case 'M': v <<= 20, end++; break;
    case 'g':
    case 'G': v <<= 30, end++; break;
    default: break;
    }
    if(*end) return false;
    *out = v;
    return true;
}

// Owns the open image and its volumes, indexed by partition number: 0 for an image without a
// table, 1 to 4 for the table's entries. A null entry has not been asked for yet.
struct Card {
    ImageDevice image;
    FatVolume* volumes[5] = {};
    // -1 lets the path choose the partition; 0 to 4 overrides it for the whole run.
    int forced_part = -1;

    ~Card() {
        for(FatVolume*& v : volumes) {
            if(v) {
                fat_unmount(v);
                fat_volume_free(v);
            }
        }
        // Last, because the volumes were made on this image's device.
        image_close(&image);
    }

    // Splits a card path into its volume and the path inside it.
    FatVolume* resolve(const std::string& path, std::string* inner) {
        int part;
        // A forced partition takes the path as it is. Otherwise the prefix must be the whole path
        // or be followed by a slash: "/bkp/a" becomes partition 1 and "/a", while "/bkpx" matches
        // nothing.
        if(forced_part >= 0) {
            part = forced_part;
            *inner = path;
        } else if(path.compare(0, 4, "/bkp") == 0 && (path.size() == 4 || path[4] == '/')) {
            part = 1;
            inner->assign(path.c_str() + 4);
        } else if(path.compare(0, 4, "/ext") == 0 && (path.size() == 4 || path[4] == '/')) {
            part = 2;
            inner->assign(path.c_str() + 4);
        } else {
            fprintf(stderr, "tazu_card: %s: not on /bkp or /ext\n", path.c_str());
            return nullptr;
        }
        // "/ext" alone leaves nothing after the prefix, which means the volume's root.
        if(inner->empty()) inner->assign(1, '/');
        if(!volumes[part]) {
            volumes[part] = fat_volume_alloc(&image.device, uint8_t(part));
            FatResult r = fat_mount(volumes[part]);
            if(r != FatResultOk) {
                fprintf(stderr, "tazu_card: partition %d: %s\n", part, fat_result_text(r));
                return nullptr;
            }
        }
        return volumes[part];
    }
};

// The result is false in every case, so a caller can print and fail in one expression, as in `r ==
// FatResultOk || fail(path, r)`.
bool fail(const std::string& what, FatResult r) {
    fprintf(stderr, "tazu_card: %s: %s\n", what.c_str(), fat_result_text(r));
    return false;
}

// Adds a slash only where one is missing: "/" and "a" give "/a", "/d" and "a" give "/d/a". An
// empty first part adds none.
std::string join(const std::string& a, const std::string& b) {
    if(a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

// One copy buffer for every file, left uncleared: a folder of small files touches only its first page.
constexpr size_t kCopyBytes = 1 << 20;
// Made at the first call and kept until the program ends. All callers share it, so its content
// lasts only until the next file is copied.
char* copy_buffer() {
    static char* buf = new char[kCopyBytes];
    return buf;
}

// Takes its text from errno, so call it directly after the call that failed.
bool local_fail(const std::string& what) {
    fprintf(stderr, "tazu_card: %s: %s\n", what.c_str(), strerror(errno));
    return false;
}

// The last part of a local path: "a/b/" gives "b". For "/" the result is empty.
std::string base_name(std::string p) {
    while(p.size() > 1 && p.back() == '/') p.pop_back();
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

bool put_file(FatVolume* v, const std::string& local, const std::string& path) {
    int in = open(local.c_str(), O_RDONLY);
    if(in < 0) return local_fail(local);
    FatFile* f = fat_file_alloc();
    FatResult r = fat_open(f, v, path.c_str(), FatModeWrite | FatModeCreateAlways);
    // After a failed open the loop and the close are skipped, but the file object and the
    // descriptor are still released at the end.
    bool ok = r == FatResultOk || fail(path, r);
    char* buf = copy_buffer();
    while(ok) {
        ssize_t n = read(in, buf, kCopyBytes);
        if(n < 0) {
            ok = local_fail(local);
            break;
        }
        if(n == 0) break;
        // The layer can report Ok and yet have written less than asked. That is taken as a full
        // volume and turned into a failure.
        uint32_t done;
        r = fat_write(f, buf, uint32_t(n), &done);
        if(r != FatResultOk)
            ok = fail(path, r);
        else if(done != size_t(n))
            ok = fail(path, FatResultDenied), fprintf(stderr, "tazu_card: volume full\n");
    }
    // Closing has a result of its own, so the copy counts as done only when that is Ok too. After
    // an earlier error the file is just freed.
    if(ok) {
        r = fat_close(f);
        if(r != FatResultOk) ok = fail(path, r);
    }
    fat_file_free(f);
    close(in);
    return ok;
}

// kind: what the caller's folder listing said (DT_UNKNOWN: look).
bool put_tree(FatVolume* v, const std::string& local, const std::string& path, unsigned char kind = DT_UNKNOWN) {
    // Links and other kinds are looked up with stat, which follows links: a link to a folder is
    // copied as a folder, and what is not a folder is read as a file.
    if(kind != DT_REG && kind != DT_DIR) {
        struct stat st;
        if(stat(local.c_str(), &st) != 0) return local_fail(local);
        kind = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if(kind == DT_REG) return put_file(v, local, path);
    FatResult r = fat_mkdir(v, path.c_str());
    // A folder that is already there is no error, so a put merges into it.
    if(r != FatResultOk && r != FatResultExist) return fail(path, r);
    DIR* d = opendir(local.c_str());
    if(!d) return local_fail(local);
    // The names are gathered and the folder closed before the recursion, so a deep tree doesn't
    // use up descriptors.
    std::vector<std::pair<std::string, unsigned char>> names;
    while(dirent* e = readdir(d))
        if(strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name, e->d_type);
    closedir(d);
    for(const auto& [n, t] : names)
        if(!put_tree(v, join(local, n), join(path, n), t)) return false;
    return true;
}

bool get_file(FatVolume* v, const std::string& path, const std::string& local) {
    FatFile* f = fat_file_alloc();
    FatResult r = fat_open(f, v, path.c_str(), FatModeRead);
    // Checked before the local file is created, so a missing card file leaves no empty copy behind
    // and doesn't truncate an existing one.
    if(r != FatResultOk) {
        fat_file_free(f);
        return fail(path, r);
    }
    int out = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = out >= 0 || local_fail(local);
    char* buf = copy_buffer();
    // The whole buffer each time: the layer then reads a file's last part sector with the rest.
    for(uint64_t left = fat_size(f); ok && left;) {
        uint32_t done;
        r = fat_read(f, buf, uint32_t(kCopyBytes), &done);
        if(r != FatResultOk) ok = fail(path, r);
        if(!ok || done == 0) break;
        if(write(out, buf, done) != ssize_t(done)) ok = local_fail(local);
        left -= done;
    }
    fat_file_free(f);
    // A write error may show only at the close, so its result counts as well.
    if(out >= 0 && close(out) != 0) ok = local_fail(local);
    return ok;
}

// is_dir: what the caller's folder listing said, so each file is looked up once (by its open).
bool get_tree(FatVolume* v, const std::string& path, const std::string& local, int is_dir = -1) {
    // Only the first call looks the path up; the recursion passes 0 or 1 from the listing.
    if(is_dir < 0) {
        FatEntryInfo info;
        FatResult r = fat_stat(v, path.c_str(), &info);
        if(r != FatResultOk) return fail(path, r);
        is_dir = (info.attributes & FatAttrDirectory) != 0;
    }
    if(!is_dir) return get_file(v, path, local);
    // An existing local folder is filled further, as put does on the card.
    if(mkdir(local.c_str(), 0755) != 0 && errno != EEXIST) return local_fail(local);
    FatDir* d = fat_dir_alloc();
    FatResult r = fat_opendir(d, v, path.c_str());
    std::vector<std::pair<std::string, bool>> names;
    char name[FAT_NAME_UTF8_MAX + 1];
    FatEntryInfo info;
    // An empty name marks the folder's end and leaves `r` at Ok. Any other value after the loop is
    // therefore an error from the open or from a read.
    while(r == FatResultOk && (r = fat_readdir(d, &info, name, sizeof(name))) == FatResultOk && name[0])
        names.emplace_back(name, (info.attributes & FatAttrDirectory) != 0);
    fat_dir_free(d);
    if(r != FatResultOk) return fail(path, r);
    for(const auto& [n, dir] : names)
        if(!get_tree(v, join(path, n), join(local, n), dir)) return false;
    return true;
}

// `shown` is the path as the user typed it and `path` the one inside the volume, such as "/ext/a"
// and "/a". Both grow together in the recursion, so the output keeps the prefix.
bool list(FatVolume* v, const std::string& shown, const std::string& path, bool recursive) {
    FatDir* d = fat_dir_alloc();
    FatResult r = fat_opendir(d, v, path.c_str());
    std::vector<std::string> dirs;
    char name[FAT_NAME_UTF8_MAX + 1];
    FatEntryInfo info;
    while(r == FatResultOk && (r = fat_readdir(d, &info, name, sizeof(name))) == FatResultOk && name[0]) {
        bool dir = info.attributes & FatAttrDirectory;
        printf("%s %12llu  %04u-%02u-%02u %02u:%02u  %s%s\n", dir ? "d" : "-", (unsigned long long)info.size,
               info.modified.year, info.modified.month, info.modified.day, info.modified.hour, info.modified.minute,
               join(shown, name).c_str(), dir ? "/" : "");
        if(dir) dirs.push_back(name);
    }
    fat_dir_free(d);
    if(r != FatResultOk) return fail(path, r);
    // Subfolders follow after all lines of their parent, not in between them.
    if(recursive)
        for(const std::string& n : dirs)
            if(!list(v, join(shown, n), join(path, n), true)) return false;
    return true;
}

// Deletes the contents before the folder itself, since a folder has to be empty to be unlinked.
// The first failure stops it, and what was removed until then stays removed.
bool remove_tree(FatVolume* v, const std::string& path) {
    FatEntryInfo info;
    FatResult r = fat_stat(v, path.c_str(), &info);
    if(r != FatResultOk) return fail(path, r);
    if(info.attributes & FatAttrDirectory) {
        FatDir* d = fat_dir_alloc();
        r = fat_opendir(d, v, path.c_str());
        // Collected first, so entries aren't deleted from a folder that is still being read.
        std::vector<std::string> names;
        char name[FAT_NAME_UTF8_MAX + 1];
        while(r == FatResultOk && (r = fat_readdir(d, nullptr, name, sizeof(name))) == FatResultOk && name[0])
            names.push_back(name);
        fat_dir_free(d);
        if(r != FatResultOk) return fail(path, r);
        for(const std::string& n : names)
            if(!remove_tree(v, join(path, n))) return false;
    }
    // The root has no entry of its own to unlink, so here only its contents are removed.
    if(path == "/") return true;
    r = fat_unlink(v, path.c_str());
    return r == FatResultOk || fail(path, r);
}

int create(int argc, char** argv) {
    if(argc < 1) return usage();
    const char* path = argv[0];
    uint64_t size = 0;
    uint64_t bkp = kBackupSectors;
    FatFormat format = FatFormatExfat;
    const char* label = nullptr;
    const char* bkp_label = nullptr;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Each option takes a value, so one at the end of the line is an error.
        if(i + 1 >= argc) return usage();
        const char* val = argv[++i];
        if(a == "--size") {
            if(!parse_size(val, &size)) return usage();
        } else if(a == "--bkp-sectors") {
            // Counts sectors, not bytes, and has to fit the 32-bit table below. The suffixes work
            // here too: "512K" is 524288, the same as the default.
            if(!parse_size(val, &bkp) || bkp == 0 || bkp > 0xFFFFFFFFu) return usage();
        } else if(a == "--fs") {
            std::string f = val;
            // The -1 stands for an unknown name and is refused right below.
            format = f == "exfat" ? FatFormatExfat
                : f == "fat32"    ? FatFormatFat32
                : f == "auto"     ? FatFormatAny
                                  : FatFormat(-1);
            if(format == FatFormat(-1)) return usage();
        } else if(a == "--label") {
            label = val;
        } else if(a == "--bkp-label") {
            bkp_label = val;
        } else {
            return usage();
        }
    }
    // 1 GiB when no size was given.
    if(size == 0) size = 1ull << 30;
    ImageDevice image;
    if(!image_open(&image, path, size)) {
        fprintf(stderr, "tazu_card: %s: %s\n", path, strerror(errno));
        return 1;
    }
    // Sizes in sectors; the zeros leave the last two partitions unused.
    uint32_t sizes[4] = {uint32_t(bkp), image.sectors, 0, 0};
    FatResult r = fat_fdisk(&image.device, sizes);
    int rc = 0;
    if(r != FatResultOk) {
        fail("partitions", r);
        rc = 1;
    }
    // Formats both partitions with the same type. A failure in the table or in the first volume
    // ends the work through `rc`.
    for(uint8_t part = 1; part <= 2 && rc == 0; part++) {
        FatVolume* v = fat_volume_alloc(&image.device, part);
        FatMkfsOptions o{format, 0, part == 2 ? label : bkp_label};
        r = fat_mkfs(v, &o);
        if(r != FatResultOk) {
            fail(part == 1 ? "/bkp" : "/ext", r);
            rc = 1;
        }
        fat_volume_free(v);
    }
    // Closed after failures too, and its own failure makes the whole command fail.
    if(!image_close(&image)) {
        fprintf(stderr, "tazu_card: %s: %s\n", path, strerror(errno));
        rc = 1;
    }
    return rc;
}

int info(Card& card) {
    for(const char* p : {"/bkp", "/ext"}) {
        std::string inner;
        // A forced partition is asked for its root, and the loop then ends after this one volume.
        FatVolume* v = card.resolve(card.forced_part >= 0 ? std::string("/") : std::string(p), &inner);
        if(!v) return 1;
        FatVolumeInfo vi;
        char label[FAT_LABEL_SIZE];
        FatResult r = fat_getfree(v, &vi);
        if(r == FatResultOk) r = fat_getlabel(v, label, sizeof(label));
        if(r != FatResultOk) return fail(p, r), 1;
        // Indexed by the volume's type value, so the order must follow that enumeration.
        static const char* const types[] = {"none", "FAT12", "FAT16", "FAT32", "exFAT"};
        // 64 bits, because the products below pass 4 GiB easily: 200000 clusters of 32768 bytes
        // are 6553600000.
        uint64_t cb = uint64_t(vi.sectors_per_cluster) * vi.sector_size;
        printf("%s: %s label \"%s\" serial %08X, %u sectors, cluster %llu bytes, %llu of %llu bytes free\n",
               card.forced_part >= 0 ? "volume" : p, types[vi.type], label, vi.serial, vi.volume_sectors,
               (unsigned long long)cb, (unsigned long long)(vi.free_clusters * cb),
               (unsigned long long)(vi.cluster_count * cb));
        if(card.forced_part >= 0) break;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int forced = -1;
    int i = 1;
    // Recognised only in front of the command.
    if(i + 1 < argc && strcmp(argv[i], "--part") == 0) {
        forced = atoi(argv[i + 1]);
        if(forced < 0 || forced > 4) return usage();
        i += 2;
    }
    if(argc - i < 2) return usage();
    std::string cmd = argv[i++];
    // Has to come before the Card, as the image may not exist yet.
    if(cmd == "create") return create(argc - i, argv + i);
    Card card;
    card.forced_part = forced;
    if(!image_open(&card.image, argv[i++], 0)) {
        fprintf(stderr, "tazu_card: %s: %s\n", argv[i - 1], strerror(errno));
        return 1;
    }
    std::vector<std::string> args(argv + i, argv + argc);
    std::string inner;
    // The one command here that needs no path, so it goes before the check for arguments.
    if(cmd == "info") return info(card);
    if(args.empty()) return usage();
    if(cmd == "ls" || cmd == "cat" || cmd == "mkdir" || cmd == "rm") {
        // Counts only directly after the path.
        bool recursive = args.size() > 1 && args[1] == "-r";
        FatVolume* v = card.resolve(args[0], &inner);
        if(!v) return 1;
        if(cmd == "ls") return list(v, args[0], inner, recursive) ? 0 : 1;
        if(cmd == "rm") {
            if(recursive) return remove_tree(v, inner) ? 0 : 1;
            FatResult r = fat_unlink(v, inner.c_str());
            return r == FatResultOk ? 0 : (fail(args[0], r), 1);
        }
        if(cmd == "mkdir") {
            size_t pos = 1;
            // Makes each parent in turn: "/a/b" gives "/a", then "/a/b". Folders that exist are
            // passed over, and the root alone creates nothing and succeeds.
            for(;;) {
                pos = inner.find('/', pos);
                std::string at = inner.substr(0, pos);
                if(at.size() > 1) {
                    FatResult r = fat_mkdir(v, at.c_str());
                    if(r != FatResultOk && r != FatResultExist) return fail(at, r), 1;
                }
                if(pos == std::string::npos) return 0;
                pos++;
            }
        }
        // Only cat is left at this point.
        FatFile* f = fat_file_alloc();
        FatResult r = fat_open(f, v, inner.c_str(), FatModeRead);
        std::vector<char> buf(1 << 16);
        uint32_t done = 0;
        // An Ok read of 0 bytes is the end of the file, which leaves `r` at Ok for the exit code.
        while(r == FatResultOk && (r = fat_read(f, buf.data(), uint32_t(buf.size()), &done)) == FatResultOk && done)
            fwrite(buf.data(), 1, done, stdout);
        fat_file_free(f);
        return r == FatResultOk ? 0 : (fail(args[0], r), 1);
    }
    if(cmd == "put") {
        if(args.size() < 2) return usage();
        std::string dest = args.back();
        FatVolume* v = card.resolve(dest, &inner);
        if(!v) return 1;
        FatEntryInfo st;
        // A failed stat only means that the target isn't there yet. An existing folder receives
        // the source under its own name, so "x/a.txt" put to "/ext/docs" becomes "/docs/a.txt";
        // otherwise the target is the new name.
        bool into = fat_stat(v, inner.c_str(), &st) == FatResultOk && (st.attributes & FatAttrDirectory);
        // Several sources can't share one new name, so they need an existing folder.
        if(args.size() > 2 && !into) return fail(dest, FatResultNoPath), 1;
        for(size_t k = 0; k + 1 < args.size(); k++) {
            std::string target = into ? join(inner, base_name(args[k])) : inner;
            if(!put_tree(v, args[k], target)) return 1;
        }
        return 0;
    }
    if(cmd == "get") {
        if(args.size() != 2) return usage();
        FatVolume* v = card.resolve(args[0], &inner);
        if(!v) return 1;
        // Unlike in put, the local path is the name of the copy itself, not a folder to place it
        // in.
        return get_tree(v, inner, args[1]) ? 0 : 1;
    }
    return usage();
}
