// Numbers, colours, tables, run-length frames, checksums and digests.
#include "toolbox_test.h"

#include <toolbox/colors.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/dsp.h>
#include <toolbox/hex.h>
#include <toolbox/md5_calc.h>
#include <toolbox/rle.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/strint.h>
#include <toolbox/value_index.h>
#include <vuxo/core/record.h>

#include <random>

using namespace toolbox_test;

namespace {

// For a case that expects an error, value and end are placeholders that the test does not look at.
struct Int32Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int32_t value;
    size_t end; // offset of end
};

TEST(Strint, Int32Cases) {
    // The end offset counts skipped white space and sign: two spaces plus eleven characters give
    // 13. A "0x" prefix is skipped even in base 10, so "0x1f" then yields 1 and stops at the f,
    // offset 3. In base 0 the prefix chooses the base, which makes "017" octal 15.
    const Int32Case cases[] = {
        {"  -2147483648", 10, StrintParseNoError, INT32_MIN, 13},
        {"2147483647", 10, StrintParseNoError, INT32_MAX, 10},
        {"2147483648", 10, StrintParseOverflowError, 0, 0},
        {"-2147483649", 10, StrintParseOverflowError, 0, 0},
        {"--1", 10, StrintParseSignError, 0, 0},
        {"+-1", 10, StrintParseSignError, 0, 0},
        {"x", 10, StrintParseAbsentError, 0, 0},
        {"", 10, StrintParseAbsentError, 0, 0},
        {"0", 10, StrintParseNoError, 0, 1},
        {"0x1f", 0, StrintParseNoError, 31, 4},
        {"0x1f", 10, StrintParseNoError, 1, 3},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"017", 0, StrintParseNoError, 15, 3},
        {"\t\n 42abc", 10, StrintParseNoError, 42, 5},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"7fffffff", 16, StrintParseNoError, INT32_MAX, 8},
    };
    for(const auto& c : cases) {
        // A recognisable start value: after an error it must still be there, which proves that a
        // failed parse does not touch the output.
        int32_t out = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &out, c.base), c.error) << c.text;
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(out, c.value) << c.text;
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
        } else {
            EXPECT_EQ(out, 12345) << c.text;
        }
    }
}

TEST(Strint, UnsignedAnd64Bit) {
    uint32_t u = 0;
    EXPECT_EQ(strint_to_uint32("4294967295", nullptr, &u, 10), StrintParseNoError);
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_EQ(strint_to_uint32("4294967296", nullptr, &u, 10), StrintParseOverflowError);
    // A minus sign is an error for the unsigned parser; the value is not wrapped round to
    // 4294967295.
    EXPECT_EQ(strint_to_uint32("-1", nullptr, &u, 10), StrintParseSignError);
    int64_t v = 0;
    EXPECT_EQ(strint_to_int64("-9223372036854775808", nullptr, &v, 10), StrintParseNoError);
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_EQ(strint_to_int64("9223372036854775808", nullptr, &v, 10), StrintParseOverflowError);
    // Both the end and the output pointer may be null, which allows text to be checked without
    // storing the number.
    EXPECT_EQ(strint_to_int64("9223372036854775807", nullptr, nullptr, 10), StrintParseNoError);
}

TEST(Colors, ParsesAndConverts) {
    Color c{};
    ASSERT_TRUE(color_parse_hexa_string("#0B1234FF", &c));
    // Red 0x0B is a red byte, not a "0b" base prefix.
    EXPECT_EQ(c.r, 0x0B);
    EXPECT_EQ(c.g, 0x12);
    EXPECT_EQ(c.b, 0x34);
    EXPECT_EQ(c.a, 0xFF);
    // This has nine characters, as many as the valid string above, so it is the x that must be
    // refused and not the length.
    ASSERT_TRUE(color_parse_hexa_string("#0x123456", &c) == false);
    EXPECT_TRUE(color_parse_hexa_string("#aabbcc80", &c));
    EXPECT_EQ(c.r, 0xAA);
    EXPECT_EQ(c.a, 0x80);
    // Seven digits here and nine in the next line, one either side of the eight that are required.
    EXPECT_FALSE(color_parse_hexa_string("#aabbcc8", &c));
    EXPECT_FALSE(color_parse_hexa_string("#aabbcc800", &c));
    EXPECT_FALSE(color_parse_hexa_string("#aabbccgg", &c));
    const Color rgb = color_hex_to_rgb(0x102030);
    EXPECT_EQ(rgb.r, 0x10);
    EXPECT_EQ(rgb.g, 0x20);
    EXPECT_EQ(rgb.b, 0x30);
    // The 24-bit input carries no alpha, so the colour comes out fully opaque.
    EXPECT_EQ(rgb.a, 0xFF);
    // One more than 0xFFFFFF, the largest 24-bit colour. It stops the program instead of returning
    // an error, hence the death test.
    EXPECT_DEATH(color_hex_to_rgb(0x1000000), "vuxo_check failed");
}

TEST(Misc, ValueIndexHexAndLowPass) {
    // The null entry must be passed over without being compared. "on" appears twice and the first
    // index, 2, is the one returned.
    const char* const table[] = {nullptr, "off", "on", "on"};
    EXPECT_EQ(value_index_string("on", table, 4), 2u);
    // Text that is not found also gives 0, so the result alone does not distinguish it from a
    // match on the first entry.
    EXPECT_EQ(value_index_string("auto", table, 4), 0u);
    Str s;
    const uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
    hex_bytes_to_string(bytes, sizeof(bytes), s);
    EXPECT_EQ(s.text(), "000fabff");
    uint8_t back[4];
    EXPECT_TRUE(hex_string_to_bytes("000FABff", back, 4));
    EXPECT_EQ(memcmp(back, bytes, 4), 0);
    // Six digits cannot fill four bytes, so a short string is an error rather than a partial
    // result.
    EXPECT_FALSE(hex_string_to_bytes("000fab", back, 4));
    // The first argument weights the second: 0.75 * 4 + 0.25 * 8 = 5. With the weights swapped it
    // would be 7.
    EXPECT_FLOAT_EQ(dsp_low_pass(0.75f, 4.0f, 8.0f), 5.0f);
}

// A straightforward coder of the same rules, to compare against.
std::vector<uint8_t> reference_rle(const std::vector<uint8_t>& in, size_t blk) {
    std::vector<uint8_t> out;
    // Counts whole blocks only; bytes after the last full block would be ignored. The caller
    // passes a multiple of blk.
    const size_t n = in.size() / blk;
    auto eq = [&](size_t a, size_t b) { return memcmp(&in[a * blk], &in[b * blk], blk) == 0; };
    size_t i = 0;
    while(i < n) {
        // Runs stop at 127 blocks because the count has seven bits; the top bit of the byte marks
        // a literal record.
        size_t run = 1;
        while(i + run < n && run < 127 && eq(i, i + run)) run++;
        if(run >= 3) {
            out.push_back(static_cast<uint8_t>(run));
            out.insert(out.end(), in.begin() + static_cast<long>(i * blk),
                       in.begin() + static_cast<long>((i + 1) * blk));
            i += run;
            continue;
        }
        // Collects blocks for a literal record. Runs of three or four met on the way are absorbed:
        // A B B B B C becomes one literal of six, whereas with five Bs the literal ends after A
        // and a run record follows.
        size_t count = 0;
        while(i + count < n && count < 127) {
            size_t k = i + count, r = 1;
            while(k + r < n && eq(k, k + r)) r++;
            if(r >= 5) break; // a run of five or more ends the literal
            count++;
        }
        if(!count) count = 1;
        // For example, two literal blocks give 0x82, followed by their bytes.
        out.push_back(static_cast<uint8_t>(0x80 | count));
        out.insert(out.end(), in.begin() + static_cast<long>(i * blk),
                   in.begin() + static_cast<long>((i + count) * blk));
        i += count;
    }
    return out;
}

TEST(Rle, KnownFrameAndBounds) {
    const uint8_t src[] = {'A', 'A', 'A', 'A', 'B', 'C'};
    uint8_t out[16];
    size_t len = 99;
    ASSERT_TRUE(rle_compress(src, sizeof(src), out, sizeof(out), 1, &len));
    // Four As become the run record 04 41; B and C become the literal record 82 42 43.
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), (std::vector<uint8_t>{0x04, 0x41, 0x82, 0x42, 0x43}));
    uint8_t back[6];
    // One byte too little room for the six that come out. len is also the output argument, so the
    // next call gives the input length as a plain 5.
    EXPECT_FALSE(rle_decompress(out, len, back, 5, 1, &len));
    ASSERT_TRUE(rle_decompress(out, 5, back, 6, 1, &len));
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(memcmp(back, src, 6), 0);
    // A record that reads past the input fails.
    const uint8_t cut[] = {0x83, 1, 2};
    // The header 0x83 announces three literal bytes, but only two follow.
    EXPECT_FALSE(rle_decompress(cut, sizeof(cut), back, 6, 1, &len));
    // Zero-count records carry nothing.
    const uint8_t zero[] = {0x80, 0x00, 0x07, 0x82, 1, 2};
    // 0x80 is an empty literal and 0x00 0x07 a run of length zero. Only the last record, 0x82 1 2,
    // produces output, hence a length of 2.
    ASSERT_TRUE(rle_decompress(zero, sizeof(zero), back, 6, 1, &len));
    EXPECT_EQ(len, 2u);
    // Output that does not fit with a byte to spare.
    const uint8_t noisy[] = {1, 2, 3, 4};
    // The literal record needs 1 + 4 = 5 bytes, which would exactly fill the buffer. The coder
    // insists on one to spare, reports failure and sets the length to 0.
    EXPECT_FALSE(rle_compress(noisy, 4, out, 5, 1, &len));
    EXPECT_EQ(len, 0u);
    // A buffer merely as large as the input violates a precondition and stops the program, unlike
    // the ordinary failure above.
    EXPECT_DEATH(rle_compress(noisy, 4, out, 4, 1, &len), "vuxo_check failed");
}

TEST(Rle, MatchesTheReferenceAndRoundTrips) {
    // The fixed seed makes each failure reproducible from the block size and round printed with
    // it.
    std::mt19937 rng(7);
    for(size_t blk : {1u, 3u}) {
        for(int round = 0; round < 300; round++) {
            const size_t blocks = 1 + rng() % 400;
            std::vector<uint8_t> in;
            while(in.size() < blocks * blk) {
                // Runs of random length over a small alphabet.
                std::vector<uint8_t> b(blk);
                // With only three values per byte, neighbouring runs often merge, above all for
                // one-byte blocks, so runs longer than the nine drawn below also occur.
                for(auto& x : b) x = static_cast<uint8_t>(rng() % 3);
                size_t r = 1 + rng() % 9;
                while(r-- && in.size() < blocks * blk) in.insert(in.end(), b.begin(), b.end());
            }
            // Leaves room for record headers and the spare byte. A single one-byte block needs 2
            // bytes plus the spare, and gets 4.
            std::vector<uint8_t> out(in.size() * 2 + 2);
            size_t len = 0;
            ASSERT_TRUE(rle_compress(in.data(), in.size(), out.data(), out.size(), blk, &len));
            out.resize(len);
            ASSERT_EQ(out, reference_rle(in, blk)) << "blk " << blk << " round " << round;
            std::vector<uint8_t> back(in.size());
            ASSERT_TRUE(rle_decompress(out.data(), len, back.data(), back.size(), blk, &len));
            ASSERT_EQ(back, in);
        }
    }
}

// The record is opened for each test and closed again in TearDown; storage_ is valid only in
// between.
class Digests : public ::testing::Test {
protected:
    void SetUp() override {
        storage_double_init();
        storage_ = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    }
    void TearDown() override { vuxo_record_close(RECORD_STORAGE); }
    Storage* storage_ = nullptr;
};

TEST_F(Digests, MatchTheSystemTools) {
    const std::string dir = temp_dir();
    std::mt19937 rng(3);
    // The sizes sit on boundaries. With 55 bytes the MD5 and SHA-256 padding still fits into one
    // 64-byte block (55 + 1 + 8), with 56 it no longer does; 511 and 512 straddle the chunk in
    // which CRC progress is reported.
    for(size_t size : {0u, 1u, 55u, 56u, 64u, 511u, 512u, 1000u, 32768u, 100001u}) {
        std::string data(size, '\0');
        for(auto& c : data) c = static_cast<char>(rng());
        const std::string host = dir + "/f" + std::to_string(size);
        write_host(host, data);
        const std::string path = "/ext/d/f" + std::to_string(size);
        put(path, data);

        File* file = storage_file_alloc(storage_);
        Str md5, sha;
        // Starts as an error so that the FSE_OK below proves that the call wrote it. The SHA-256
        // call passes null, so the error output is optional.
        FS_Error err = FSE_INTERNAL;
        ASSERT_TRUE(md5_string_calc_file(file, path.c_str(), md5, &err));
        EXPECT_EQ(err, FSE_OK);
        ASSERT_TRUE(sha256_string_calc_file(file, path.c_str(), sha, nullptr));
        // The tools print the file name after the digest, so only the 32 or 64 hex digits are
        // compared.
        EXPECT_EQ(md5.text(), run("md5sum " + host).substr(0, 32)) << size;
        EXPECT_EQ(sha.text(), run("sha256sum " + host).substr(0, 64)) << size;

        // Unlike the digest functions, which take a path, crc32_calc_file works on a file that the
        // caller opens and closes.
        ASSERT_TRUE(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
        std::vector<uint8_t> progress;
        const uint32_t crc = crc32_calc_file(
            file, [](uint8_t p, void* ctx) { static_cast<std::vector<uint8_t>*>(ctx)->push_back(p); }, &progress);
        storage_file_close(file);
        storage_file_free(file);
        const std::string expected =
            run(TAZU_PYTHON " -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' " + host);
        EXPECT_EQ(std::to_string(crc) + "\n", expected) << size;
        EXPECT_EQ(crc32_calc_buffer(0, data.data(), data.size()), crc);
        if(size == 1000) {
            // Only the full chunk is reported: 512 * 100 / 1000 = 51. The remaining 488 bytes
            // bring no further call, so progress need not reach 100.
            EXPECT_EQ(progress, (std::vector<uint8_t>{51}));
        }
        if(size == 512) {
            EXPECT_EQ(progress, (std::vector<uint8_t>{100}));
        }
    }
    // Chained calls continue the value.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);
    run("rm -rf " + dir);
}

TEST_F(Digests, MissingFileReportsItsError) {
    File* file = storage_file_alloc(storage_);
    uint8_t out[32];
    // Starts as FSE_OK so that the error seen below must have come from the call.
    FS_Error err = FSE_OK;
    EXPECT_FALSE(sha256_calc_file(file, "/ext/none", out, &err));
    EXPECT_EQ(err, FSE_NOT_EXIST);
    EXPECT_FALSE(storage_file_is_open(file));
    storage_file_free(file);
    EXPECT_EQ(storage_double_open_count(), 0u);
}

} // namespace
