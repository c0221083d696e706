// Streams, compressed streams and tar archives against GNU tar, gzip and python's tarfile.
#include "toolbox_test.h"

#include <toolbox/compress.h>
#include <toolbox/stream.h>
#include <toolbox/tar_archive.h>
#include <vuxo/core/record.h>

#include <random>

using namespace toolbox_test;

namespace {

// LZSS in the heatshrink bit layout: tag 1 + byte, or tag 0 + (offset - 1) + (count - 1), MSB first.
std::string heatshrink_encode(const std::string& in, int w, int l, bool header = true) {
    // Greedy encoder: at each position it takes the longest earlier match and writes a reference
    // if that is shorter than literals, otherwise one literal.
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    // Adds the low n bits of v, highest first, and hands over a byte as soon as eight have
    // gathered.
    auto put = [&](uint32_t v, int n) {
        for(int i = n - 1; i >= 0; i--) {
            acc = acc << 1 | ((v >> i) & 1);
            if(++bits == 8) {
                out.push_back(static_cast<char>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    const size_t W = size_t(1) << w, L = size_t(1) << l;
    // The shortest match that pays. A reference costs 1 + w + l bits and a literal 9: with w 8 and
    // l 4, 13 / 9 + 1 = 2, and two literals would take 18 bits. The result is at least 1, so best
    // - 1 below cannot wrap.
    const size_t worth = static_cast<size_t>((1 + w + l) / 9 + 1);
    size_t i = 0;
    while(i < in.size()) {
        size_t best = 0, best_off = 0;
        // Offsets stay within the window and never point before the start of the input.
        for(size_t off = 1; off <= W && off <= i; off++) {
            // A match may run into the bytes it is producing: "aaaaa" becomes a literal and then a
            // reference with offset 1 and count 4, if the lookahead allows it.
            size_t n = 0;
            while(n < L && i + n < in.size() && in[i + n - off] == in[i + n]) n++;
            if(n > best) {
                best = n;
                best_off = off;
            }
        }
        if(best >= worth) {
            put(0, 1);
            put(static_cast<uint32_t>(best_off - 1), w);
            put(static_cast<uint32_t>(best - 1), l);
            i += best;
        } else {
            put(1, 1);
            put(static_cast<uint8_t>(in[i]), 8);
            i++;
        }
    }
    // Fills the last byte with zero bits, since output is made of whole bytes only.
    if(bits) put(0, 8 - bits);
    // Without the header the decoder has to get w and l from its configuration; with it they
    // travel as the last two bytes.
    if(!header) return out;
    return std::string("HSDS") + char(1) + char(w) + char(l) + out;
}

std::string sample(size_t size, unsigned seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes in each run.
    std::mt19937 rng(seed);
    static const char* words[] = {"tazu ", "bar ", "focus ", "timer ", "\n", "\x00\x01", "rest "};
    std::string s;
    while(s.size() < size) {
        // About one round in four adds a random byte and the others a word, which gives the
        // compressors both literals and repeats. The 7 below has to match the number of words.
        if(rng() % 4 == 0) {
            s.push_back(static_cast<char>(rng()));
        } else {
            s += words[rng() % 7];
        }
    }
    // The last word may overshoot, so the text is cut to the exact size.
    s.resize(size);
    return s;
}

// Feeds a decoder from a string. The position outlives the decoder, so a test that decodes the
// same source again has to set pos back to 0 first.
struct Source {
    std::string data;
    size_t pos = 0;
    size_t piece = 1000;
    static int32_t read(void* ctx, uint8_t* buf, size_t size) {
        auto* s = static_cast<Source*>(ctx);
        // Gives at most one piece per call, however much is asked for, and 0 once the data is used
        // up.
        const size_t n = std::min({size, s->piece, s->data.size() - s->pos});
        memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        return static_cast<int32_t>(n);
    }
};

std::string decode_all(CompressType type, const CompressConfigHeatshrink* config, Source& src, size_t size, bool* ok) {
    CompressStreamDecoder* d = compress_stream_decoder_alloc(type, config, Source::read, &src);
    EXPECT_NE(d, nullptr);
    if(!d) return "";
    std::string out(size, '\0');
    // Odd-sized requests across buffer borders.
    size_t done = 0;
    *ok = true;
    while(done < size && *ok) {
        // A size of 2000 is asked for as 777, 777 and 446 bytes, so requests do not line up with
        // the 1000-byte pieces of the source.
        const size_t n = std::min<size_t>(size - done, 777);
        *ok = compress_stream_decoder_read(d, reinterpret_cast<uint8_t*>(&out[done]), n);
        done += n;
    }
    // The position is compared with size only after success; after a failure both sides are the
    // same call.
    EXPECT_EQ(compress_stream_decoder_tell(d), *ok ? size : compress_stream_decoder_tell(d));
    compress_stream_decoder_free(d);
    return out;
}

TEST(Compress, HeatshrinkKnownStream) {
    Source src;
    const uint8_t bytes[] = {0xba, 0x5a, 0x2d, 0x37, 0x39, 0x00, 0x08, 0xac, 0x32, 0x0b, 0xa5, 0x96, 0xe7, 0x74};
    src.data.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    const CompressConfigHeatshrink config{8, 4, 32};
    bool ok;
    EXPECT_EQ(decode_all(CompressTypeHeatshrink, &config, src, 14, &ok), "this is a test");
    EXPECT_TRUE(ok);
    // The first decode consumed the source, and decode_all makes a new decoder that expects the
    // stream from its start.
    src.pos = 0;
    decode_all(CompressTypeHeatshrink, &config, src, 15, &ok); // one byte more than there is
    EXPECT_FALSE(ok);
}

TEST(Compress, HeatshrinkAcrossWindowsAndLookaheads) {
    const std::string data = sample(30000, 1);
    for(int w : {4, 8, 10, 12}) {
        for(int l : {3, 4, 6}) {
            // Leaves out a lookahead wider than its window, which is only the pair 4/6, so eleven
            // pairs are tried.
            if(l > w) continue;
            Source src;
            // Encoded without a header, so the configuration below has to carry the same w and l.
            src.data = heatshrink_encode(data, w, l, false);
            src.piece = 333;
            const CompressConfigHeatshrink config{uint16_t(w), uint16_t(l), 1024};
            bool ok;
            ASSERT_EQ(decode_all(CompressTypeHeatshrink, &config, src, data.size(), &ok), data) << w << "/" << l;
            EXPECT_TRUE(ok);
        }
    }
    const CompressConfigHeatshrink bad{16, 4, 1024};
    Source src;
    // An unsupported window is refused when the decoder is made, not at the first read.
    EXPECT_EQ(compress_stream_decoder_alloc(CompressTypeHeatshrink, &bad, Source::read, &src), nullptr);
}

TEST(Compress, GzipFromGzipSeekAndReset) {
    const std::string dir = temp_dir();
    const std::string data = sample(100000, 2);
    write_host(dir + "/d", data);
    run("gzip -9 -k " + dir + "/d");
    Source src;
    src.data = read_host(dir + "/d.gz");
    bool ok;
    EXPECT_EQ(decode_all(CompressTypeGzip, nullptr, src, data.size(), &ok), data);
    EXPECT_TRUE(ok);
    src.pos = 0;
    // One byte more than the stream holds has to be an error, not a short or padded success.
    decode_all(CompressTypeGzip, nullptr, src, data.size() + 1, &ok);
    EXPECT_FALSE(ok);

    src.pos = 0;
    CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
    // Goes forward in the decoded data; the four bytes read next are those at 50000 to 50003.
    ASSERT_TRUE(compress_stream_decoder_seek(d, 50000));
    uint8_t b[4];
    ASSERT_TRUE(compress_stream_decoder_read(d, b, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), data.substr(50000, 4));
    // The decoder stands at 50004, so this would go backwards. The death test runs the call in a
    // child process, which leaves d usable for the reset below.
    EXPECT_DEATH(compress_stream_decoder_seek(d, 10), "vuxo_check failed");
    // The decoder only pulls bytes through the callback and cannot rewind the source, so the test
    // does that before the reset.
    src.pos = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    ASSERT_TRUE(compress_stream_decoder_read(d, b, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), data.substr(0, 4));
    compress_stream_decoder_free(d);
    // Damaged data.
    Source junk;
    junk.data = "\x1f\x8b\x08\x00garbage-garbage-garbage";
    decode_all(CompressTypeGzip, nullptr, junk, 10, &ok);
    EXPECT_FALSE(ok);
    run("rm -rf " + dir);
}

// Each test builds its input with host tools in a temporary folder, copies the archive into the
// in-memory storage and compares what the code under test unpacks there with the host files.
class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the record is opened, because the first init in the process creates
        // it.
        storage_double_init();
        storage_ = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
        dir_ = temp_dir();
    }
    void TearDown() override {
        // Catches handles left open by the code under test, including those whose open failed but
        // which were never closed.
        EXPECT_EQ(storage_double_open_count(), 0u);
        vuxo_record_close(RECORD_STORAGE);
        run("rm -rf " + dir_);
    }
    // A host tree with nested folders, an empty file, a long name and binary content.
    void make_tree() {
        run("mkdir -p " + dir_ + "/src/sub/deeper " + dir_ + "/src/" + long_dir_);
        write_host(dir_ + "/src/a.txt", "hello\n");
        write_host(dir_ + "/src/empty", "");
        write_host(dir_ + "/src/sub/big.bin", sample(70000, 5));
        // One byte more than a 512-byte tar block, so the content needs a second block that is
        // nearly all padding.
        write_host(dir_ + "/src/sub/deeper/c", sample(513, 6));
        // 70 + 1 + 94 characters do not fit the 100-byte name field of a tar header, so each
        // format has to use its own way to store a long path.
        write_host(dir_ + "/src/" + long_dir_ + "/" + long_name_, "long");
    }
    bool unpack(const std::string& archive, TarOpenMode mode, const char* dest = "/ext/out") {
        // Makes only the last folder of dest and accepts one that exists; its parent has to be
        // there already.
        storage_simply_mkdir(storage_, dest);
        TarArchive* a = tar_archive_alloc(storage_);
        bool ok = tar_archive_open(a, archive.c_str(), mode);
        if(ok) ok = tar_archive_unpack_to(a, dest, nullptr);
        // Runs after a failed open too, so that TearDown finds no handle left.
        tar_archive_free(a);
        return ok;
    }
    void expect_tree(const std::string& root) {
        // Looks only for the expected files; extra entries would go unnoticed here, and tests that
        // care count them.
        for(const std::string& rel : files()) {
            EXPECT_EQ(get(root + "/" + rel), read_host(dir_ + "/src/" + rel)) << rel;
        }
    }
    std::vector<std::string> files() const {
        // Has to list the same files as make_tree creates, relative to the root of the tree.
        return {"a.txt", "empty", "sub/big.bin", "sub/deeper/c", long_dir_ + "/" + long_name_};
    }
    Storage* storage_ = nullptr;
    std::string dir_;
    const std::string long_dir_ = std::string(70, 'd');
    const std::string long_name_ = std::string(90, 'n') + ".txt";
};

TEST_F(Archive, GnuTarPlainGzipAndPaxUnpackByteExact) {
    make_tree();
    struct Case {
        const char* flags;
        TarOpenMode mode;
    };
    // Covers the three header formats, with gzip and without, through both automatic detection and
    // a mode named outright.
    for(const Case c : {Case{"--format=gnu -cf", TarOpenModeReadAuto}, Case{"--format=gnu -czf", TarOpenModeReadAuto},
                        Case{"--format=pax -cf", TarOpenModeRead}, Case{"--format=ustar -cf", TarOpenModeReadAuto},
                        Case{"--format=pax -czf", TarOpenModeReadGzip}}) {
        SCOPED_TRACE(c.flags);
        // Empties the storage so that files from the case before cannot satisfy expect_tree.
        // storage_ stays valid, since the record is created only once.
        storage_double_init();
        run(std::string("tar -C ") + dir_ + "/src " + c.flags + " " + dir_ + "/t.tar .");
        put("/ext/t.tar", read_host(dir_ + "/t.tar"));
        ASSERT_TRUE(unpack("/ext/t.tar", c.mode));
        expect_tree("/ext/out");
    }
}

TEST_F(Archive, HeatshrinkArchiveUnpacks) {
    make_tree();
    run("tar -C " + dir_ + "/src --format=ustar -cf " + dir_ + "/t.tar .");
    // The window and lookahead are found in the header alone, as the automatic mode is given no
    // configuration.
    put("/ext/t.tar.hs", heatshrink_encode(read_host(dir_ + "/t.tar"), 10, 5));
    ASSERT_TRUE(unpack("/ext/t.tar.hs", TarOpenModeReadAuto));
    expect_tree("/ext/out");
    put("/ext/bad.hs", "HSDX" + std::string(600, '\0'));
    TarArchive* a = tar_archive_alloc(storage_);
    // The magic is wrong by one letter. The same archive object is then opened again, so a failed
    // open has to leave it reusable.
    EXPECT_FALSE(tar_archive_open(a, "/ext/bad.hs", TarOpenModeReadHeatshrink));
    EXPECT_FALSE(tar_archive_open(a, "/ext/none.tar", TarOpenModeReadAuto));
    tar_archive_free(a);
}

// Three entries from GNU tar: a.bin (2000 bytes), then b.txt's header at 2560 and c.txt's at 3584.
// Each damage falls where a header is read, which once passed for the end of the archive.
TEST_F(Archive, CutOrDamagedArchivesFail) {
    run("mkdir -p " + dir_ + "/src");
    write_host(dir_ + "/src/a.bin", sample(2000, 7));
    write_host(dir_ + "/src/b.txt", "second\n");
    write_host(dir_ + "/src/c.txt", "third\n");
    run("tar -C " + dir_ + "/src --format=ustar -cf " + dir_ + "/t.tar a.bin b.txt c.txt && gzip -k " + dir_ +
        "/t.tar");
    // The offsets come from 512-byte blocks: a.bin takes a header and 2000 bytes padded to 2048,
    // which makes 2560, and b.txt adds 512 + 512 to reach 3584.
    const std::string tar = read_host(dir_ + "/t.tar");
    const std::string gz = read_host(dir_ + "/t.tar.gz");
    // The shortest piece of the gzip stream that decodes into b.txt's header.
    const size_t gz_cut = std::stoul(run(TAZU_PYTHON " -c 'import sys, zlib; g = open(sys.argv[1], \"rb\").read(); "
                                                     "print(next(n for n in range(len(g)) if "
                                                     "2560 < len(zlib.decompressobj(31).decompress(g[:n])) < 3072))' " +
                                         dir_ + "/t.tar.gz"));
    // A gzip stream ends in 8 bytes, the CRC and then the length. Changing one bit of the CRC
    // leaves the data and the length right, so only the checksum can tell.
    std::string bad_crc = gz;
    bad_crc[gz.size() - 8] ^= 0x01;
    struct Case {
        const char* what;
        std::string data;
        TarOpenMode mode;
        int64_t unreadable_from; // -1: readable throughout
        bool unpacks;
    };
    // Cutting at 2700 leaves 140 bytes of the header that starts at 2560. The cut at 3584 falls
    // exactly between two entries, so it is the one case that has to succeed.
    const Case cases[] = {
        {"plain, cut inside a header", tar.substr(0, 2700), TarOpenModeRead, -1, false},
        {"plain, a card read error at a header", tar, TarOpenModeRead, 2560, false},
        {"gzip, cut inside a header", gz.substr(0, gz_cut), TarOpenModeReadGzip, -1, false},
        {"gzip, without its trailer", gz.substr(0, gz.size() - 8), TarOpenModeReadGzip, -1, false},
        {"gzip, wrong checksum in the trailer", bad_crc, TarOpenModeReadGzip, -1, false},
        {"gzip, a card read error", gz, TarOpenModeReadGzip, static_cast<int64_t>(gz_cut), false},
        {"heatshrink, cut inside a header", heatshrink_encode(tar.substr(0, 2700), 10, 5), TarOpenModeReadHeatshrink,
         -1, false},
        // GNU tar takes an archive that stops where a header would start, without end records.
        {"plain, ending where a header would start", tar.substr(0, 3584), TarOpenModeRead, -1, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage_double_init();
        put("/ext/t", c.data);
        // Comes after put, which clears such a mark, and needs the file to exist.
        if(c.unreadable_from >= 0) storage_double_set_unreadable("/ext/t", static_cast<uint64_t>(c.unreadable_from));
        LogCapture log;
        EXPECT_EQ(unpack("/ext/t", c.mode), c.unpacks);
        if(c.unpacks) {
            EXPECT_EQ(get("/ext/out/a.bin"), read_host(dir_ + "/src/a.bin"));
            EXPECT_EQ(get("/ext/out/b.txt"), "second\n");
            // The cut took c.txt away completely, and get returns this text for a file that is not
            // there.
            EXPECT_EQ(get("/ext/out/c.txt"), "<missing>");
        } else {
            // The message shows that unpacking failed because of the damage and not for some other
            // reason.
            EXPECT_TRUE(log.contains("Unpacking stopped: the archive is truncated, damaged or unreadable"));
        }
    }
}

TEST_F(Archive, EntriesOutsideTheDestinationAreRefused) {
    const std::string script = R"PY(
import io, sys, tarfile
def add(t, name, data=b"x", kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
with tarfile.open(sys.argv[1] + "/dotdot.tar", "w", format=tarfile.GNU_FORMAT) as t:
    add(t, "ok.txt", b"fine")
    add(t, "../escape.txt", b"evil")
    add(t, "after.txt", b"never")
with tarfile.open(sys.argv[1] + "/deep.tar", "w", format=tarfile.PAX_FORMAT) as t:
    add(t, "d/", kind=tarfile.DIRTYPE)
    add(t, "d/../../x" + "y" * 120, b"evil")
with tarfile.open(sys.argv[1] + "/links.tar", "w", format=tarfile.GNU_FORMAT) as t:
    add(t, "link", kind=tarfile.SYMTYPE, link="/ext/secret")
    add(t, "hard", kind=tarfile.LNKTYPE, link="../x")
    add(t, "/abs.txt", b"made relative")
    add(t, "back\\slash", b"evil")
)PY";
    // The archives are made with python's tarfile, which stores names such as "../escape.txt" as
    // they are given.
    write_host(dir_ + "/mk.py", script);
    run(TAZU_PYTHON " " + dir_ + "/mk.py " + dir_);
    put("/ext/dotdot.tar", read_host(dir_ + "/dotdot.tar"));
    put("/ext/deep.tar", read_host(dir_ + "/deep.tar"));
    put("/ext/links.tar", read_host(dir_ + "/links.tar"));
    // Unpacking one level down puts an escaped file into "/ext/in", where the checks below would
    // see it.
    storage_simply_mkdir(storage_, "/ext/in");
    EXPECT_FALSE(unpack("/ext/dotdot.tar", TarOpenModeReadAuto, "/ext/in/out"));
    // What came before the refused entry stays in place; the entry after it is not reached.
    EXPECT_EQ(get("/ext/in/out/ok.txt"), "fine");
    EXPECT_EQ(get("/ext/in/escape.txt"), "<missing>");
    EXPECT_EQ(get("/ext/in/out/after.txt"), "<missing>");
    EXPECT_FALSE(unpack("/ext/deep.tar", TarOpenModeReadAuto, "/ext/in/out2"));
    EXPECT_EQ(storage_double_count_below("/ext/in/out2"), 1u); // only "d"
    // Links are skipped; an absolute name lands below the destination; a backslash stops it.
    EXPECT_FALSE(unpack("/ext/links.tar", TarOpenModeReadAuto, "/ext/in/out3"));
    EXPECT_EQ(get("/ext/in/out3/abs.txt"), "made relative");
    // Only abs.txt is there, so neither the two links nor the name with the backslash left
    // anything behind.
    EXPECT_EQ(storage_double_count_below("/ext/in/out3"), 1u);
    // The six are out with ok.txt, out2 with d, and out3 with abs.txt; anything that escaped would
    // raise the count.
    EXPECT_EQ(storage_double_count_below("/ext/in"), 6u); // out, out2, out3 and what they hold
}

TEST_F(Archive, FilterSymlinkAndExistingDirectories) {
    make_tree();
    run("ln -s a.txt " + dir_ + "/src/link");
    run("tar -C " + dir_ + "/src -cf " + dir_ + "/t.tar .");
    put("/ext/t.tar", read_host(dir_ + "/t.tar"));
    ASSERT_TRUE(unpack("/ext/t.tar", TarOpenModeReadAuto));
    // The unpacking above succeeded, so a symbolic link is passed over and is not an error.
    EXPECT_EQ(get("/ext/out/link"), "<missing>");
    ASSERT_TRUE(unpack("/ext/t.tar", TarOpenModeReadAuto)); // directories exist already
    // Starts over, because the files of the earlier unpacking would hide a filter that does
    // nothing.
    storage_double_init();
    put("/ext/t.tar", read_host(dir_ + "/t.tar"));
    storage_simply_mkdir(storage_, "/ext/out");
    TarArchive* a = tar_archive_alloc(storage_);
    ASSERT_TRUE(tar_archive_open(a, "/ext/t.tar", TarOpenModeRead));
    // Returning false leaves the entry out; here that is any name containing "sub".
    tar_archive_set_file_callback(
        a, [](const char* name, bool, void*) { return strstr(name, "sub") == nullptr; }, nullptr);
    // The converter changes the target name in place, so a.txt arrives as a.txt.x.
    ASSERT_TRUE(tar_archive_unpack_to(a, "/ext/out", [](VuxoString* name) { vuxo_string_cat_str(name, ".x"); }));
    tar_archive_free(a);
    EXPECT_EQ(get("/ext/out/a.txt.x"), "hello\n");
    EXPECT_EQ(storage_double_count_below("/ext/out/sub"), 0u);
}

TEST_F(Archive, PackedTreeReadsBackWithGnuTar) {
    make_tree();
    for(const std::string& rel : files()) {
        // The put also makes the folders in between, which gives tar_archive_add_dir a full tree
        // to walk.
        put("/ext/tree/" + rel, read_host(dir_ + "/src/" + rel));
    }
    TarArchive* a = tar_archive_alloc(storage_);
    ASSERT_TRUE(tar_archive_open(a, "/ext/p.tar", TarOpenModeWrite));
    ASSERT_TRUE(tar_archive_add_dir(a, "/ext/tree", "root"));
    ASSERT_TRUE(tar_archive_finalize(a));
    tar_archive_free(a);
    // GNU tar judges the archive first, so a mistake shared by our writer and our reader cannot
    // cancel itself out.
    write_host(dir_ + "/p.tar", get("/ext/p.tar"));
    run("mkdir -p " + dir_ + "/x && tar -C " + dir_ + "/x -xf " + dir_ + "/p.tar");
    for(const std::string& rel : files()) {
        EXPECT_EQ(read_host(dir_ + "/x/root/" + rel), read_host(dir_ + "/src/" + rel)) << rel;
    }
    // Our reader takes its own archives too.
    ASSERT_TRUE(unpack("/ext/p.tar", TarOpenModeReadAuto));
    // The entries were stored under "root", the name given to tar_archive_add_dir, and so they
    // appear below it.
    EXPECT_EQ(get("/ext/out/root/sub/deeper/c"), read_host(dir_ + "/src/sub/deeper/c"));
    // A name that cannot be split into the header's fields is refused.
    a = tar_archive_alloc(storage_);
    ASSERT_TRUE(tar_archive_open(a, "/ext/q.tar", TarOpenModeWrite));
    // A long name can be split between prefix and name only at a slash. These 120 characters have
    // none and exceed the 100-byte name field.
    EXPECT_FALSE(tar_archive_file_add_header(a, std::string(120, 'z').c_str(), 1));
    tar_archive_free(a);
}

TEST_F(Archive, FileStreamSeekCopyAndDeleteInsert) {
    put("/ext/s", "0123456789");
    Stream* s = file_stream_alloc(storage_);
    ASSERT_TRUE(file_stream_open(s, "/ext/s", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    // A target outside the file fails but still moves the position to the nearest end: 10 here,
    // and 0 for the negative one below.
    EXPECT_FALSE(stream_seek(s, 20, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(s), 10u);
    EXPECT_FALSE(stream_seek(s, -1, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(s), 0u);
    EXPECT_TRUE(stream_seek(s, -3, StreamOffsetFromEnd));
    EXPECT_EQ(stream_tell(s), 7u);
    // Goes from 7 to 5, so the 0 after the next call shows that an unknown origin also moves the
    // position to the start.
    EXPECT_TRUE(stream_seek(s, -2, StreamOffsetFromCurrent));
    EXPECT_FALSE(stream_seek(s, 0, static_cast<StreamOffset>(7)));
    EXPECT_EQ(stream_tell(s), 0u);

    ASSERT_TRUE(stream_seek(s, 3, StreamOffsetFromStart));
    // At position 3 the four bytes "3456" are replaced by "abc". The position ends behind the
    // inserted text, at 3 + 3 = 6.
    ASSERT_TRUE(stream_delete_and_insert(
        s, 4,
        [](Stream* out, const void*) { return stream_write(out, reinterpret_cast<const uint8_t*>("abc"), 3) == 3; },
        nullptr));
    EXPECT_EQ(get("/ext/s"), "012abc789");
    EXPECT_EQ(stream_tell(s), 6u);
    EXPECT_EQ(storage_double_count_below("/ext"), 1u); // the scratch file is gone

    Stream* t = file_stream_alloc(storage_);
    ASSERT_TRUE(file_stream_open(t, "/ext/t", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
    // s stands at 6, yet all 9 bytes are copied, so a full copy begins at the start of the source.
    EXPECT_EQ(stream_copy_full(s, t), 9u);
    EXPECT_EQ(get("/ext/t"), "012abc789");
    stream_clean(t);
    EXPECT_EQ(get("/ext/t"), "");
    EXPECT_EQ(file_stream_get_error(t), FSE_OK);
    // Both streams have to be freed, since TearDown expects no open handle.
    stream_free(t);
    stream_free(s);
}

} // namespace
