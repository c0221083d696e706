// Client-side operations: chunked transfers, copy and rename, recursive removal, the simple
// helpers, next file name, the POSIX layer; start-up checks; fsck of a card image as a peer.
#include "stdio_client.h"
#include "storage_test_card.h"

#include <services/storage/storage.h>
#include "storage_i.h"
#include <services/storage/storage_posix.h>
#include <test_support/boot.h>

#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/string.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// 320 MiB are 655360 sectors of 512 bytes. The default provisioning gives 0x80000 of them (256
// MiB) to "/bkp", which leaves a little under 64 MiB for "/ext", small enough for a test to fill.
constexpr uint64_t kCardBytes = 320ull << 20;

// Gives each test a freshly provisioned card and a running service. The card is provisioned before
// the service starts, since the start won't format it, and card_ is declared first so that it
// outlives the service that uses it.
class StorageClientTest : public testing::Test {
protected:
    StorageClientTest() : card_(kCardBytes) {
        card_.provision();
        card_.install();
    }
    void SetUp() override { service_ = std::make_unique<TestService>(); }
    void TearDown() override { service_.reset(); }
    Storage* storage() { return service_->storage(); }
    // A failed assertion here returns from put() alone; the calling test is marked as failed but
    // runs on.
    void put(const char* path, const std::string& text) {
        ASSERT_TRUE(storage_simply_write_entire_file(storage(), path, text.data(), text.size())) << path;
    }
    // Returns at most 4095 bytes, because the read helper keeps one byte of the buffer for a
    // terminator. A missing file gives an empty string, just as an empty file does.
    std::string get(const char* path) {
        std::vector<char> buffer(4096);
        size_t n = storage_simply_read_entire_file(storage(), path, buffer.data(), buffer.size());
        return std::string(buffer.data(), n);
    }
    TestCard card_;
    std::unique_ptr<TestService> service_;
};

TEST_F(StorageClientTest, LargeReadGoesInChunksOfAtMost65535Bytes) {
    std::vector<uint8_t> data(200000);
    // The pattern repeats every 256 bytes, while a chunk of 65535 bytes is one short of a multiple
    // of 256. A chunk that was repeated or put in another's place would therefore differ in the
    // comparison.
    for(size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
    uint8_t* fw = static_cast<uint8_t*>(__wrap_malloc(data.size()));
    memcpy(fw, data.data(), data.size());
    ASSERT_TRUE(storage_simply_write_entire_file(storage(), "/ext/big", fw, data.size()));
    File* file = storage_file_alloc(storage());
    ASSERT_TRUE(storage_file_open(file, "/ext/big", FSAM_READ, FSOM_OPEN_EXISTING));
    // Cleared so that the comparison below can't pass on the data left over from the write.
    memset(fw, 0, data.size());
    // Taken after the open, so the difference counts the messages of the read alone.
    const uint32_t served = storage()->messages_served;
    EXPECT_EQ(storage_file_read(file, fw, 200000), 200000u);
    // 65535, 65535, 65535 and 3395 bytes.
    EXPECT_EQ(storage()->messages_served - served, 4u);
    EXPECT_EQ(memcmp(fw, data.data(), data.size()), 0);
    EXPECT_TRUE(storage_file_eof(file));
    // A request past the end stops at the short chunk.
    ASSERT_TRUE(storage_file_seek(file, 199000, true));
    // From 199000 to the end at 200000 there are 1000 bytes. The first chunk already comes back
    // short, so the remaining chunks are not asked for, and running into the end is not an error.
    EXPECT_EQ(storage_file_read(file, fw, 150000), 1000u);
    EXPECT_EQ(storage_file_get_error(file), FSE_OK);
    storage_file_free(file);
    __wrap_free(fw);
}

// One row of the table below: the operation, its two paths and the error it must give.
struct CopyCase {
    const char* op; // "copy" or "rename"
    const char* from;
    const char* to;
    FS_Error error;
};

TEST_F(StorageClientTest, CopyAndRenameTable) {
    ASSERT_EQ(storage_common_mkdir(storage(), "/ext/a"), FSE_OK);
    ASSERT_EQ(storage_common_mkdir(storage(), "/ext/a/sub"), FSE_OK);
    put("/ext/a/x.txt", "xx");
    put("/ext/a/sub/y.txt", "yyy");
    ASSERT_EQ(storage_common_mkdir(storage(), "/ext/b"), FSE_OK);
    put("/ext/f.txt", "file");
    put("/ext/g.txt", "other");
    // The rows run in order on one card and build on each other: the copy to "/ext/c" is what a
    // later row renames to "/ext/d", and "/ext/g.txt" replaces the file that has just become
    // "F.TXT". Paths are compared without regard to case or doubled slashes, so "/ext//A/b" counts
    // as lying inside "/ext/a". A missing source gives FSE_NOT_EXIST for a copy but
    // FSE_INVALID_NAME for a rename.
    const CopyCase cases[] = {
        {"copy", "/ext/a", "/ext/b", FSE_EXIST},
        {"copy", "/ext/f.txt", "/ext/g.txt", FSE_EXIST},
        {"copy", "/ext/missing", "/ext/z", FSE_NOT_EXIST},
        {"copy", "/ext/a", "/ext/a/inner", FSE_INVALID_NAME},
        {"copy", "/ext/a", "/ext/c", FSE_OK},
        {"rename", "/ext/a", "/ext/a/b", FSE_INVALID_NAME},
        {"rename", "/ext/a", "/ext//A/b", FSE_INVALID_NAME},
        {"rename", "/ext/a", "/ext/f.txt", FSE_INVALID_NAME},
        {"rename", "/ext/f.txt", "/ext//F.TXT", FSE_OK},
        {"rename", "/ext/missing", "/ext/z", FSE_INVALID_NAME},
        {"rename", "/ext/g.txt", "/ext/f.txt", FSE_OK},
        {"rename", "/ext/c", "/ext/d", FSE_OK},
    };
    for(const CopyCase& c : cases) {
        const bool copy = strcmp(c.op, "copy") == 0;
        // An expectation and not an assertion, so one wrong row doesn't hide the results of the
        // others.
        EXPECT_EQ(copy ? storage_common_copy(storage(), c.from, c.to) : storage_common_rename(storage(), c.from, c.to),
                  c.error)
            << c.op << " " << c.from << " " << c.to;
    }
    EXPECT_EQ(get("/ext/f.txt"), "other"); // renamed onto: replaced
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/g.txt"));
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/c"));
    // These files have been copied from "/ext/a" to "/ext/c" and then moved with their directory,
    // so they prove both steps, nested directory included.
    EXPECT_EQ(get("/ext/d/x.txt"), "xx");
    EXPECT_EQ(get("/ext/d/sub/y.txt"), "yyy");
    // The source of the copy must still be whole, also after the refused attempts to rename it.
    EXPECT_EQ(get("/ext/a/sub/y.txt"), "yyy");
    // The refused copy into its own source must not have left a directory behind.
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/a/inner"));
}

TEST_F(StorageClientTest, RecursiveRemovalDeepestFirst) {
    const char* dirs[] = {"/ext/t", "/ext/t/a", "/ext/t/a/b", "/ext/t/a/b/c", "/ext/t/d"};
    for(const char* d : dirs) ASSERT_EQ(storage_common_mkdir(storage(), d), FSE_OK);
    put("/ext/t/1", "1");
    put("/ext/t/a/2", "2");
    put("/ext/t/a/b/c/3", "3");
    put("/ext/t/d/4", "4");
    // The name begins with "/ext/t" but is not inside it, so a removal that went by the bare
    // prefix would take this file too.
    put("/ext/t2", "keep");
    EXPECT_TRUE(storage_simply_remove_recursive(storage(), "/ext/t"));
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/t"));
    EXPECT_EQ(get("/ext/t2"), "keep");
    // A path that doesn't exist counts as removed.
    EXPECT_TRUE(storage_simply_remove_recursive(storage(), "/ext/none"));
    // An open file stops it and leaves the rest.
    ASSERT_EQ(storage_common_mkdir(storage(), "/ext/u"), FSE_OK);
    put("/ext/u/open", "o");
    File* file = storage_file_alloc(storage());
    ASSERT_TRUE(storage_file_open(file, "/ext/u/open", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_FALSE(storage_simply_remove_recursive(storage(), "/ext/u"));
    // Freeing the handle also closes the file, so the same removal goes through on the next line.
    storage_file_free(file);
    EXPECT_TRUE(storage_simply_remove_recursive(storage(), "/ext/u"));
}

TEST_F(StorageClientTest, SimpleHelpersAndNextFileName) {
    put("/ext/twenty", "abcdefghijklmnopqrst");
    char* small = static_cast<char*>(__wrap_malloc(10));
    // The 10-byte buffer takes the first 9 of the 20 characters, "abcdefghi", and a terminator in
    // the last place.
    EXPECT_EQ(storage_simply_read_entire_file(storage(), "/ext/twenty", small, 10), 9u);
    EXPECT_EQ(small[9], '\0');
    // A size of zero leaves no room even for the terminator, so nothing is read.
    EXPECT_EQ(storage_simply_read_entire_file(storage(), "/ext/twenty", small, 0), 0u);
    EXPECT_EQ(storage_simply_read_entire_file(storage(), "/ext/none", small, 10), 0u);
    __wrap_free(small);
    // The parent directory is missing, and the helper doesn't create it.
    EXPECT_FALSE(storage_simply_write_entire_file(storage(), "/ext/no/dir", "x", 1));
    EXPECT_TRUE(storage_simply_mkdir(storage(), "/ext/d"));
    // A directory that already exists counts as success, so callers can ask for it without
    // checking first.
    EXPECT_TRUE(storage_simply_mkdir(storage(), "/ext/d"));
    EXPECT_TRUE(storage_simply_remove(storage(), "/ext/none"));
    put("/ext/d/log.txt", "");
    put("/ext/d/log1.txt", "");
    VuxoString* next = vuxo_string_alloc();
    // "log.txt" and "log1.txt" are taken, so 2 is the first free number. The result comes without
    // the extension, which the caller has to add.
    storage_get_next_filename(storage(), "/ext/d", "log", ".txt", next, 255);
    EXPECT_STREQ(vuxo_string_get_cstr(next), "log2");
    // "log2" is four characters and the limit is three, so the plain name comes back although
    // "log.txt" exists. A caller with a tight limit can't take the result for a free name.
    storage_get_next_filename(storage(), "/ext/d", "log", ".txt", next, 3);
    EXPECT_STREQ(vuxo_string_get_cstr(next), "log");
    // With no "new.txt" in the directory the name is returned without a number.
    storage_get_next_filename(storage(), "/ext/d", "new", ".txt", next, 255);
    EXPECT_STREQ(vuxo_string_get_cstr(next), "new");
    vuxo_string_free(next);
}

TEST_F(StorageClientTest, WholeFileWriteFailsOnAFullCard) {
    const uint32_t chunk = 64 * 1024;
    // The content doesn't matter here, so the block is left as allocated.
    void* block = __wrap_malloc(chunk);
    File* file = storage_file_alloc(storage());
    ASSERT_TRUE(storage_file_open(file, "/ext/fill", FSAM_WRITE, FSOM_CREATE_NEW));
    // Until the 63 MiB volume is full: a full card cuts the write short.
    while(storage_file_write(file, block, chunk) == chunk) {}
    // Closing the file keeps its space taken, so the next write meets a full volume and has to
    // report failure for the file as a whole.
    storage_file_free(file);
    EXPECT_FALSE(storage_simply_write_entire_file(storage(), "/ext/more", block, chunk));
    __wrap_free(block);
}

TEST_F(StorageClientTest, PosixDescriptorsAndSeeks) {
    // Ties the descriptor calls to this service. It must come before the first of them, and the
    // matching deinit runs while the service still exists.
    storage_posix_api_init(storage());
    put("/ext/ten", "0123456789");
    EXPECT_EQ(storage_posix_open("/ext/missing", O_RDONLY), -1);
    const int a = storage_posix_open("/ext/ten", O_RDONLY);
    const int b = storage_posix_open("/ext/ten", O_RDONLY);
    // Descriptors count from 0 and the lowest free one is handed out: with 0 closed and 1 still
    // open, the next open gets 0 again.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(storage_posix_close(a), 0);
    EXPECT_EQ(storage_posix_open("/ext/ten", O_RDONLY), 0);
    EXPECT_EQ(storage_posix_lseek(0, 0, SEEK_END), 10);
    // Four back from the end of a 10-byte file is offset 6, so the read of 8 below returns the
    // last four bytes. The zeroed buffer supplies the terminator for the string comparison.
    EXPECT_EQ(storage_posix_lseek(0, -4, SEEK_END), 6);
    char buffer[8] = {};
    EXPECT_EQ(storage_posix_read(0, buffer, 8), 4);
    EXPECT_STREQ(buffer, "6789");
    // After the read the position is 10; going back 100 stops at the start of the file instead of
    // failing.
    EXPECT_EQ(storage_posix_lseek(0, -100, SEEK_CUR), 0);
    // A whence that is none of the three known ones doesn't lead to offset 3; the result is 0.
    EXPECT_EQ(storage_posix_lseek(0, 3, 42), 0);
    struct stat st;
    EXPECT_EQ(storage_posix_fstat(1, &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No file was opened under 7, so both the read and the close refuse it.
    EXPECT_EQ(storage_posix_read(7, buffer, 1), -1);
    EXPECT_EQ(storage_posix_close(7), -1);
    EXPECT_EQ(storage_posix_close(0), 0);
    EXPECT_EQ(storage_posix_close(1), 0);
    // "a" keeps the content and writes at its end.
    const int w = storage_posix_open("/ext/ten", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_EQ(w, 0);
    EXPECT_EQ(storage_posix_write(w, "ab", 2), 2);
    EXPECT_EQ(storage_posix_close(w), 0);
    EXPECT_EQ(get("/ext/ten"), "0123456789ab");
    // Read-only with create is a creating mode: refused on "/bkp".
    EXPECT_EQ(storage_posix_open("/bkp/new", O_RDONLY | O_CREAT), -1);
    storage_posix_api_deinit();
}

// Firmware code reaches the files through the C library's own calls.
TEST_F(StorageClientTest, FirmwareFileStreams) {
    // The C library's streams reach the service through the same descriptor layer, so it has to be
    // set up before the first fopen.
    storage_posix_api_init(storage());
    FILE* w = stdio_client_fopen("/ext/s.txt", "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(stdio_client_fwrite("hello world", 1, 11, w), 11u);
    EXPECT_EQ(stdio_client_fflush(w), 0);
    EXPECT_EQ(stdio_client_ftell(w), 11);
    EXPECT_EQ(stdio_client_putc('!', w), '!');
    // The last character may still sit in the stream's buffer. Closing writes it out, which is why
    // the content is checked afterwards.
    EXPECT_EQ(stdio_client_fclose(w), 0);
    EXPECT_EQ(get("/ext/s.txt"), "hello world!");

    FILE* r = stdio_client_fopen("/ext/s.txt", "rb");
    ASSERT_NE(r, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(stdio_client_fread(buffer, 1, 5, r), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The file has 12 bytes, so six before the end is offset 6, the "w" of "world!".
    EXPECT_EQ(stdio_client_fseek(r, -6, SEEK_END), 0);
    EXPECT_EQ(stdio_client_ftell(r), 6);
    EXPECT_EQ(stdio_client_fgetc(r), 'w');
    // Whole elements only: 5 bytes are left, one 4-byte element.
    EXPECT_EQ(stdio_client_fread(buffer, 4, 3, r), 1u);
    // The partial element used up the last byte as well, so nothing is left for the next read.
    EXPECT_EQ(stdio_client_fgetc(r), EOF);
    // A successful seek clears the end-of-file state; offset 2 is the first "l" of "hello".
    EXPECT_EQ(stdio_client_fseek(r, 2, SEEK_SET), 0);
    EXPECT_EQ(stdio_client_fgetc(r), 'l');
    // A stream open for reading writes nothing.
    EXPECT_EQ(stdio_client_fwrite("x", 1, 1, r), 0u);
    EXPECT_EQ(stdio_client_fclose(r), 0);

    // Appending takes the file from 12 to 13 bytes. The "r+" open that follows starts at offset 0
    // without truncating, so its one byte replaces the "h" and leaves the rest.
    FILE* a = stdio_client_fopen("/ext/s.txt", "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(stdio_client_fwrite("?", 1, 1, a), 1u);
    EXPECT_EQ(stdio_client_fclose(a), 0);
    FILE* u = stdio_client_fopen("/ext/s.txt", "r+");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(stdio_client_fwrite("J", 1, 1, u), 1u);
    EXPECT_EQ(stdio_client_fclose(u), 0);
    EXPECT_EQ(get("/ext/s.txt"), "Jello world!?");
    // fclose gave the descriptors back.
    EXPECT_EQ(storage_posix_open("/ext/s.txt", O_RDONLY), 0);
    EXPECT_EQ(storage_posix_close(0), 0);

    EXPECT_EQ(stdio_client_rename("/ext/s.txt", "/ext/t.txt"), 0);
    EXPECT_EQ(get("/ext/t.txt"), "Jello world!?");
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/s.txt"));
    EXPECT_EQ(stdio_client_remove("/ext/t.txt"), 0);
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/t.txt"));

    // Opens that must fail, each with the errno a caller can tell the reason by.
    struct Refused {
        const char* path;
        const char* mode;
        int error;
    };
    const Refused refused[] = {
        {"/ext/missing", "r", ENOENT},
        {"/ext/missing", "r+", ENOENT},
        {"/ext/no/such/dir", "w", ENOENT},
        {"/bkp/new", "w", EACCES},
        {"/ext/x", "x", EINVAL},
        {"/ext/x", "wx", EINVAL}, // exclusive creation is not offered: never a truncating open instead
    };
    for(const auto& c : refused) {
        // A successful call needn't reset errno, so it is cleared each time to keep an earlier
        // row's value from passing for this one's.
        errno = 0;
        EXPECT_EQ(stdio_client_fopen(c.path, c.mode), nullptr) << c.path << " " << c.mode;
        EXPECT_EQ(errno, c.error) << c.path << " " << c.mode;
    }
    errno = 0;
    EXPECT_EQ(stdio_client_remove("/ext/missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(stdio_client_rename("/ext/missing", "/ext/other"), -1);
    EXPECT_EQ(errno, ENOENT);
    // The refused modes must not have created the file on the way to their error.
    EXPECT_FALSE(storage_common_exists(storage(), "/ext/x"));

    // Standard output stays the thread's own, flushed by the same fflush.
    std::string out;
    vuxo_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
        &out);
    stdio_client_printf("no newline");
    EXPECT_EQ(stdio_client_fwrite(" yet", 1, 4, stdio_client_stdout()), 4u);
    EXPECT_EQ(stdio_client_fflush(stdio_client_stdout()), 0);
    // The callback holds the address of the local string, so it is taken off before that string
    // goes out of scope.
    vuxo_thread_set_stdout_callback(nullptr, nullptr);
    EXPECT_EQ(out, "no newline yet");

    // The service itself is still running; taking away the descriptor layer is enough to make
    // fopen fail.
    storage_posix_api_deinit();
    // Without the storage service there are no files.
    errno = 0;
    EXPECT_EQ(stdio_client_fopen("/ext/t.txt", "w"), nullptr);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(StorageClientTest, NoLeaksOverRepeatedOperations) {
    put("/ext/r", "seed");
    // Each round removes the copy it made, so the next one starts from the same files and its copy
    // doesn't meet an existing target.
    auto round = [this] {
        File* file = storage_file_alloc(storage());
        storage_file_open(file, "/ext/r", FSAM_READ_WRITE, FSOM_OPEN_ALWAYS);
        storage_file_write(file, "x", 1);
        storage_file_free(file);
        storage_common_copy(storage(), "/ext/r", "/ext/r2");
        storage_common_rename(storage(), "/ext/r2", "/ext/r3");
        storage_simply_remove(storage(), "/ext/r3");
    };
    // One round runs before the measurement, so that memory allocated once on first use isn't
    // taken for a leak. The ten rounds after it must bring the free heap back to exactly the same
    // size.
    round();
    const size_t free_before = memmgr_get_free_heap();
    for(int i = 0; i < 10; i++) round();
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

// ---- Start-up ----

class StorageStartTest : public testing::Test {};

// The log while it lives.
class LogCapture {
public:
    // The handler is registered with this object as its context, and the same pair identifies it
    // for removal. Create the capture before the service whose start-up messages are wanted.
    LogCapture() { vuxo_log_add_handler({append, this}); }
    ~LogCapture() { vuxo_log_remove_handler({append, this}); }
    const std::string& text() const { return text_; }
    bool has(const char* line) const { return text_.find(line) != std::string::npos; }

private:
    static void append(const uint8_t* data, size_t size, void* context) {
        static_cast<LogCapture*>(context)->text_.append(reinterpret_cast<const char*>(data), size);
    }
    std::string text_;
};

// Reads up to 63 bytes, which is enough for the short marker files of these tests. A file that
// can't be read gives an empty string.
std::string read_file(Storage* storage, const char* path) {
    char buffer[64];
    const size_t n = storage_simply_read_entire_file(storage, path, buffer, sizeof(buffer));
    return std::string(buffer, n);
}

// The start never formats: a card whose first sector was lost (the old start took most of these for
// blank and formatted them) logs the mount failure, is not written to and keeps its files for a
// repair of the table; only the supervisor's repartition or format would make it new.
TEST_F(StorageStartTest, DamagedFirstSectorKeepsTheFilesForARepair) {
    // A way to spoil the first sector, applied in place to a copy of it.
    struct Damage {
        const char* what;
        void (*apply)(uint8_t* sector);
    };
    // The last 2 of the sector's 512 bytes are the boot signature, and the 64 before them, from
    // offset 446, hold the four partition entries of 16 bytes. The rows spoil the whole sector,
    // the signature or the entries.
    const Damage damages[] = {
        {"zeroed", [](uint8_t* s) { memset(s, 0, FAT_SECTOR_SIZE); }},
        {"signature lost", [](uint8_t* s) { s[510] = s[511] = 0; }},
        {"noise",
         [](uint8_t* s) {
             // At offsets 510 and 511 this gives 193 and 230 instead of the signature's 0x55 and
             // 0xAA, so the noise can't pass for a valid table.
             for(size_t i = 0; i < FAT_SECTOR_SIZE; i++) s[i] = uint8_t(i * 37 + 11);
         }},
        {"entries wiped, signature kept", [](uint8_t* s) { memset(s + 446, 0, 64); }},
    };
    for(const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        // A new card for each row keeps one kind of damage from reaching the next. Being declared
        // before the services, it also outlives them.
        TestCard card(kCardBytes);
        card.provision();
        card.install();
        {
            // The inner block ends the service before the test reads and writes raw sectors behind
            // its back.
            TestService service;
            ASSERT_TRUE(storage_simply_write_entire_file(service.storage(), "/ext/kept.txt", "kept", 4));
            // "/bkp" starts out read-only, so the write below would be refused without this.
            storage_backup_set_readonly(service.storage(), false);
            ASSERT_TRUE(storage_simply_write_entire_file(service.storage(), "/bkp/kept.bin", "bkp", 3));
        }
        const FatBlockDevice* device = card.device();
        // The device is now used without the service, and a card that is off refuses transfers.
        card.power_on();
        uint8_t table[FAT_SECTOR_SIZE], sector[FAT_SECTOR_SIZE];
        ASSERT_EQ(device->read(device->context, table, 0, 1), FatDiskOk);
        // The good sector stays in table for the later repair; the damage goes to the copy.
        memcpy(sector, table, sizeof(sector));
        damage.apply(sector);
        ASSERT_EQ(device->write(device->context, sector, 0, 1), FatDiskOk);
        // Taken after the damage was written, since that write counts too. Whatever is added from
        // here on comes from the service.
        const uint64_t written = card.sectors_written();
        {
            // Declared before the service, so it catches the messages of the start.
            LogCapture log;
            TestService service;
            EXPECT_TRUE(log.has("Backup mount failed")) << log.text();
            // Both volumes are found through the one table, so both are lost with it.
            EXPECT_EQ(storage_sd_status(service.storage(), "/bkp"), FSE_NOT_READY);
            EXPECT_EQ(storage_sd_status(service.storage(), "/ext"), FSE_NOT_READY);
            EXPECT_EQ(storage_common_stat(service.storage(), "/ext/kept.txt", nullptr), FSE_NOT_READY);
        }
        EXPECT_EQ(card.sectors_written(), written) << "the start wrote to the card";
        // The table put back, as a partition tool restores a saved one.
        card.power_on();
        ASSERT_EQ(device->write(device->context, table, 0, 1), FatDiskOk);
        TestService service;
        // Both files can be read again once that single sector is back, which shows that nothing
        // behind it was touched.
        EXPECT_EQ(read_file(service.storage(), "/ext/kept.txt"), "kept");
        EXPECT_EQ(read_file(service.storage(), "/bkp/kept.bin"), "bkp");
    }
}

// A blank card is the provisioning's to make: the start writes nothing to it, so a start
// interrupted anywhere leaves no half-made card; provisioned, it mounts, and a start cut off by the
// card dying at any point is followed by one that mounts both volumes.
TEST_F(StorageStartTest, StartNeverFormatsABlankCard) {
    // Installed without provision(), so the card has neither a partition table nor a file system.
    TestCard card(kCardBytes);
    card.install();
    {
        LogCapture log;
        TestService service;
        EXPECT_TRUE(log.has("Backup mount failed")) << log.text();
        EXPECT_EQ(storage_sd_status(service.storage(), "/bkp"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(service.storage(), "/ext"), FSE_NOT_READY);
    }
    EXPECT_EQ(card.sectors_written(), 0u);
    card.provision();
    // Each number is how many sectors may be transferred before the card dies, reads included.
    // With 0 the very first transfer fails; larger values let the start get further.
    for(const int64_t cut : {0, 1, 2, 5, 20, 100}) {
        SCOPED_TRACE(cut);
        card.fail_after(cut);
        { TestService interrupted; }
        // Needed because a spent budget stays at 0 when the card is started again, and the next
        // service would fail on its first transfer.
        card.fail_after(-1);
        TestService service;
        EXPECT_EQ(storage_sd_status(service.storage(), "/bkp"), FSE_OK);
        EXPECT_EQ(storage_sd_status(service.storage(), "/ext"), FSE_OK);
        SDInfo info;
        ASSERT_EQ(storage_sd_info(service.storage(), "/ext", &info), FSE_OK);
        // The label comes from the provisioning, so finding it shows that the volume is still the
        // one made there and not a new one.
        EXPECT_STREQ(info.label, "Zembrik SD");
    }
}

TEST_F(StorageStartTest, TooBigFirstPartitionLeavesBothVolumesUnmounted) {
    TestCard card(1ull << 30);
    // That leaves at most 480 MiB of the 1 GiB card for "/ext". This second volume is formatted
    // like any other, yet it stays unmounted too when the first is too big.
    card.provision(0x110000); // 544 MiB first partition
    card.install();
    TestService service;
    EXPECT_EQ(storage_sd_status(service.storage(), "/bkp"), FSE_NOT_READY);
    EXPECT_EQ(storage_sd_status(service.storage(), "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_common_stat(service.storage(), "/ext", nullptr), FSE_NOT_READY);
    // Not read-only after a failed start: the card can be repartitioned.
    EXPECT_EQ(storage_sd_make_filesystem(service.storage(), "/"), FSE_OK);
}

TEST_F(StorageStartTest, CardWithATableIsNeverFormattedByTheStart) {
    TestCard card(kCardBytes);
    // The table is written straight to the device, without a service to start the card, so it has
    // to be switched on here.
    card.power_on();
    // A partition table whose volumes hold no file system (foreign or damaged).
    const uint32_t sizes[4] = {0x80000, 0x20000, 0, 0};
    // The two sizes add up to 655360 sectors, exactly the card. No volume is formatted afterwards,
    // so the table is valid but there is nothing to mount.
    ASSERT_EQ(fat_fdisk(card.device(), sizes), FatResultOk);
    card.install();
    // The table's own sectors have been counted by now, so an equal number after the start means
    // that the start wrote nothing.
    const uint64_t written = card.sectors_written();
    TestService service;
    EXPECT_EQ(card.sectors_written(), written);
    EXPECT_EQ(storage_sd_status(service.storage(), "/bkp"), FSE_NOT_READY);
    // The volume that failed to mount can be formatted, and is mounted then.
    EXPECT_EQ(storage_sd_format(service.storage(), "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(service.storage(), "/ext"), FSE_OK);
}

TEST_F(StorageStartTest, NoCardLeavesVolumesUnmounted) {
    TestCard card(kCardBytes);
    // With no card present init_cb reports failure, and the service has to come up without
    // volumes.
    card.set_present(false);
    card.install();
    TestService service;
    EXPECT_EQ(storage_sd_status(service.storage(), "/ext"), FSE_NOT_READY);
    File* file = storage_file_alloc(service.storage());
    // The open fails because there is no volume, and the handle keeps the reason for the check
    // below. It still has to be freed although it was never opened.
    EXPECT_FALSE(storage_file_open(file, "/data/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    EXPECT_EQ(storage_file_get_error(file), FSE_NOT_READY);
    storage_file_free(file);
}

// ---- A real peer: fsck of both partitions of a card image after use ----

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char line[256];
    while(fgets(line, sizeof(line), p)) out += line;
    const int rc = pclose(p);
    out += "rc=" + std::to_string(WEXITSTATUS(rc));
    return out;
}

TEST_F(StorageStartTest, CardImagePassesFsckAfterUse) {
    // The check depends on a tool of the host, so the test is skipped where that is missing.
    if(access("/usr/sbin/fsck.exfat", X_OK) != 0) GTEST_SKIP() << "fsck.exfat missing";
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tazu_storage_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/card.img";
    {
        // The inner block closes the service and then the image before the host's tools open it.
        TestCard card(image, kCardBytes);
        card.provision();
        card.install();
        TestService service;
        Storage* s = service.storage();
        ASSERT_EQ(storage_common_mkdir(s, "/ext/tree"), FSE_OK);
        for(int i = 0; i < 20; i++) {
            VuxoString* p = vuxo_string_alloc_printf("/ext/tree/file%d.bin", i);
            // Sizes run from 0 to 57000 bytes in steps of 3000, so the set includes an empty file
            // and files of many different lengths. Each is filled with its own letter, "a" to "t".
            std::string text(size_t(i) * 3000, char('a' + i));
            ASSERT_TRUE(storage_simply_write_entire_file(s, vuxo_string_get_cstr(p), text.data(), text.size()));
            vuxo_string_free(p);
        }
        // Copying the tree, renaming the copy and removing the original allocates and releases a
        // good deal of space, which gives the file system structures real use before the check.
        ASSERT_EQ(storage_common_copy(s, "/ext/tree", "/ext/copy"), FSE_OK);
        ASSERT_EQ(storage_common_rename(s, "/ext/copy", "/ext/moved"), FSE_OK);
        ASSERT_TRUE(storage_simply_remove_recursive(s, "/ext/tree"));
        // A writer made stale by a format, then the shutdown's sync: nothing written to the new volume.
        File* stale = storage_file_alloc(s);
        ASSERT_TRUE(storage_file_open(stale, "/ext/moved/file5.bin", FSAM_WRITE, FSOM_OPEN_EXISTING));
        storage_file_write(stale, "zzzz", 4);
        // The format goes ahead although a file is open for writing. That file's data belongs to
        // the old volume and must not reach the new one.
        ASSERT_EQ(storage_sd_format(s, "/ext"), FSE_OK);
        ASSERT_TRUE(storage_simply_write_entire_file(s, "/ext/after.txt", "after", 5));
        storage_backup_set_readonly(s, false);
        ASSERT_TRUE(storage_simply_write_entire_file(s, "/bkp/backup.bin", "bkp", 3));
        storage_backup_set_readonly(s, true);
        storage_common_shutdown(s);
        // Gives back just the memory of the handle; with the service shut down, no close is asked
        // of it.
        __wrap_free(stale);
    }
    // Partitions from the image's own table (sfdisk), cut out with dd, checked by fsck.exfat.
    const std::string table = run("/usr/sbin/sfdisk -d " + image);
    ASSERT_NE(table.find("type=7"), std::string::npos) << table;
    // The first sector is read once more in binary form, because the loop below needs the exact
    // numbers of each entry.
    FILE* f = fopen(image.c_str(), "rb");
    uint8_t mbr[512];
    ASSERT_EQ(fread(mbr, 1, 512, f), 512u);
    fclose(f);
    for(int p = 0; p < 2; p++) {
        uint32_t start, count;
        // An entry holds its start sector at byte 8 and its length at byte 12, both little-endian,
        // which the plain copy takes over as they are on a little-endian host. For the second
        // partition that is offset 470 for the start and 474 for the length.
        memcpy(&start, mbr + 446 + 16 * p + 8, 4);
        memcpy(&count, mbr + 446 + 16 * p + 12, 4);
        const std::string part = std::string(dir) + "/part" + std::to_string(p) + ".img";
        // Start and length count sectors of 512 bytes, so with that block size they can be passed
        // to dd unchanged.
        run("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(start) +
            " count=" + std::to_string(count) + " conv=sparse status=none");
        // "/bkp" is exFAT from the provisioning; "/ext" was formatted by size (FAT32 here).
        const bool exfat = mbr[446 + 16 * p + 4] == 0x07;
        // With -n the checker reports problems without repairing them, so a damaged volume can't
        // be put right and then pass.
        const std::string fsck = run(std::string(exfat ? "/usr/sbin/fsck.exfat -n " : "/usr/sbin/fsck.fat -n ") + part);
        EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
        unlink(part.c_str());
    }
    // rmdir removes empty directories only, so the images have to go first.
    unlink(image.c_str());
    rmdir(dir);
}

} // namespace
