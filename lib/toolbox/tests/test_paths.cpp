// Paths, JSON key files, directory walks, key-value output, the zone list and image versions.
#include "toolbox_test.h"

#include <toolbox/dir_walk.h>
#include <toolbox/json_config.h>
#include <toolbox/path.h>
#include <toolbox/property.h>
#include <toolbox/sl_rps.h>
#include <toolbox/tzutil.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/record.h>

#include <map>
#include <set>

using namespace toolbox_test;

namespace {

// Joining trims blanks and surplus slashes on either side of the seam, so "/ext//" and "//b//"
// still meet in one slash. Cleanup strips the trailing slash even when it is the only character: a
// cleaned root is the empty string, not "/".
TEST(Path, AppendConcatAndCleanup) {
    Str p("/ext/");
    path_append(p, " /a/ ");
    EXPECT_EQ(p.text(), "/ext/a");
    Str out;
    path_concat("/ext//", "//b//", out);
    EXPECT_EQ(out.text(), "/ext/b");
    Str c(" /ext/x// \n");
    path_cleanup(c);
    EXPECT_EQ(c.text(), "/ext/x");
    Str root("/");
    path_cleanup(root);
    EXPECT_EQ(root.text(), "");
}

TEST(Path, DirnameAndFilenames) {
    // A trailing slash does not count as a further level, so "/ext/a/b/" has the same parent as
    // "/ext/a/b". A top-level path gives an empty parent, while a name without a slash comes back
    // unchanged, so a result equal to the input means there was no directory part.
    const std::pair<const char*, const char*> dirnames[] = {
        {"/ext/a/b", "/ext/a"}, {"/ext/a/b/", "/ext/a"}, {"/ext", ""}, {"name", "name"}};
    for(const auto& [in, expected] : dirnames) {
        Str d;
        path_extract_dirname(in, d);
        EXPECT_EQ(d.text(), expected) << in;
    }
    struct Case {
        const char* path;
        bool trim;
        const char* name;
    };
    // Trimming cuts at the last dot of the final component only: "x.tar.gz" keeps "x.tar". A
    // leading dot starts a name rather than an extension, and a dot in a directory, as in
    // "/ext/a.b/file", must not be mistaken for one in the name.
    const Case names[] = {
        {"/ext/a/.hidden", true, ".hidden"}, {"/ext/a/x.tar.gz", true, "x.tar"}, {"/file.txt", false, "file.txt"},
        {"/file.txt", true, "file"},         {"plain", true, "plain"},           {"/ext/a.b/file", true, "file"}};
    for(const auto& c : names) {
        Str path(c.path), name;
        path_extract_filename(path, name, c.trim);
        EXPECT_EQ(name.text(), c.name) << c.path;
    }
    const std::pair<const char*, const char*> no_ext[] = {
        {"/ext/a.b/file", "file"}, {"/ext/a/file.bin", "file"}, {"/ext/a/file", "file"}, {"x.y.z", "x.y"}};
    for(const auto& [in, expected] : no_ext) {
        Str n;
        path_extract_filename_no_ext(in, n);
        EXPECT_EQ(n.text(), expected) << in;
    }
}

TEST(Path, NormalizesNamesFromOutside) {
    // A null expectation means the name is refused. Any ".." component is refused, even in "a/..",
    // which would not climb above its start, while "..." is an ordinary name. A colon is refused
    // after a leading drive letter but allowed later, as in "a/b:c". Names that reduce to nothing,
    // such as ".", are refused too. The control-character literal is split in two because "\x01b"
    // would be read as the single character 0x1b.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.txt", "a/b/c.txt"},
        {"./a//b/", "a/b"},
        {"/abs/x", "abs/x"},
        {"a/./b", "a/b"},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a/..", nullptr},
        {"a\\b", nullptr},
        {"C:/x", nullptr},
        {"c:x", nullptr},
        {".", nullptr},
        {"", nullptr},
        {"a\x01"
         "b",
         nullptr},
        {"a/b:c", "a/b:c"},
        {"...", "..."},
    };
    for(const auto& [in, expected] : cases) {
        Str out;
        const bool ok = path_normalize_relative(in, out);
        EXPECT_EQ(ok, expected != nullptr) << in;
        // Only the return value is checked for a refused name; callers should not rely on what the
        // output string then holds.
        if(expected) {
            EXPECT_EQ(out.text(), expected) << in;
        }
    }
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // The storage double has to be set up before the record is opened, since the tests work
        // through the pointer fetched here.
        storage_double_init();
        storage_ = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    }
    void TearDown() override {
        // This runs after each test in the fixture, so a test that leaves something open in
        // storage fails here even if its own expectations passed.
        EXPECT_EQ(storage_double_open_count(), 0u);
        vuxo_record_close(RECORD_STORAGE);
    }
    Storage* storage_ = nullptr;
};

TEST_F(Files, RecursiveCreateDir) {
    LogCapture log;
    Str p("/ext/a/b/c");
    EXPECT_EQ(path_recursive_create_dir(storage_, p), FSE_OK);
    EXPECT_TRUE(storage_dir_exists(storage_, "/ext/a/b/c"));
    EXPECT_TRUE(log.contains("Created directory: /ext/a/b"));
    // A tree that already exists counts as success, so callers need not check for it first.
    EXPECT_EQ(path_recursive_create_dir(storage_, p), FSE_OK);
    put("/ext/file", "x");
    // A plain file stands where a directory is needed. The error names "/ext/file/sub", the first
    // level that could not be made, not the full path asked for.
    Str q("/ext/file/sub/dir");
    EXPECT_NE(path_recursive_create_dir(storage_, q), FSE_OK);
    EXPECT_TRUE(log.contains("Failed to create directory: /ext/file/sub"));
}

TEST_F(Files, JsonConfigDefaultsWritesAndDamage) {
    put("/ext/cfg.json", "this is not json");
    JsonConfig* c = json_config_alloc();
    // Text that does not parse is reported like an absent file, yet the config stays usable: the
    // reads below hand out their defaults, and those end up in a fresh file.
    EXPECT_EQ(json_config_open(c, "/ext/cfg.json"), JsonConfigStatusMissing);
    int32_t i = 0;
    const int32_t di = 7;
    float f = 0;
    const float df = 1.5f;
    Str s;
    // Missing is returned even though a default is supplied and stored in the output, so this
    // status does not mean that the variable was left unset.
    EXPECT_EQ(json_config_read_int(c, "i", &i, &di), JsonConfigStatusMissing);
    EXPECT_EQ(json_config_read_number(c, "f", &f, &df), JsonConfigStatusMissing);
    EXPECT_EQ(json_config_read_str(c, "s", s, "text"), JsonConfigStatusMissing);
    EXPECT_EQ(i, 7);
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_EQ(s.text(), "text");
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    // Python's parser checks the written file independently of the code under test. The quoted
    // 'END' keeps the shell from expanding anything inside the JSON text.
    EXPECT_EQ(run(TAZU_PYTHON
                  " -c 'import json,sys; d=json.loads(sys.stdin.read()); print(d[\"i\"], d[\"f\"], d[\"s\"])' "
                  "<<'END'\n" +
                  get("/ext/cfg.json") + "\nEND"),
              "7 1.5 text\n");
    // No ".new" file may remain beside the config once it has been freed.
    EXPECT_EQ(get("/ext/cfg.json.new"), "<missing>");

    // Unchanged: nothing written.
    const uint32_t writes = storage_double_write_count();
    c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, "/ext/cfg.json"), JsonConfigStatusOk);
    EXPECT_EQ(json_config_read_int(c, "i", &i, nullptr), JsonConfigStatusOk);
    // The key exists but holds a number, and a wrong type counts as missing. With a null default
    // there is nothing to store in its place, so the write count below must not move.
    EXPECT_EQ(json_config_read_str(c, "i", s, nullptr), JsonConfigStatusMissing);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    EXPECT_EQ(storage_double_write_count(), writes);

    // A key update moves the key to the end.
    EXPECT_EQ(json_config_write_single_int("/ext/cfg.json", "i", 9), JsonConfigStatusOk);
    const std::string text = get("/ext/cfg.json");
    // The first save had "i" ahead of "s"; callers must not depend on keys keeping their place
    // after an update.
    EXPECT_LT(text.find("\"s\""), text.find("\"i\""));
    float r = 0;
    EXPECT_EQ(json_config_read_single_number("/ext/cfg.json", "i", &r, nullptr), JsonConfigStatusOk);
    EXPECT_FLOAT_EQ(r, 9.0f);
    // A write does not create the parent directory; it fails with Error, which is distinct from
    // Missing.
    EXPECT_EQ(json_config_write_single_str("/ext/nodir/cfg.json", "k", "v"), JsonConfigStatusError);
    // Reading a missing file creates nothing.
    EXPECT_EQ(json_config_read_single_number("/ext/none.json", "k", &r, nullptr), JsonConfigStatusMissing);
    EXPECT_EQ(get("/ext/none.json"), "<missing>");
}

// Only a number whose integer part fits the integer is a stored value; anything else is damage,
// refused like a missing key.
TEST_F(Files, JsonConfigIntReadsRefuseValuesOutOfRange) {
    struct Case {
        const char* stored;
        JsonConfigStatus status;
        int32_t value; // read back (the default 7 when refused)
    };
    // The fraction is cut toward zero before the range counts: 2147483647.9 becomes INT32_MAX and
    // -3.7 becomes -3, while 2147483648 is one too many. 4294967296 is 2^32, whose low 32 bits are
    // all zero, so a plain narrowing would pass it off as a valid 0.
    const Case cases[] = {
        {"2147483647", JsonConfigStatusOk, INT32_MAX},
        {"2147483647.9", JsonConfigStatusOk, INT32_MAX},
        {"-2147483648", JsonConfigStatusOk, INT32_MIN},
        {"-2147483648.9", JsonConfigStatusOk, INT32_MIN},
        {"-3.7", JsonConfigStatusOk, -3},
        {"2147483648", JsonConfigStatusMissing, 7},
        {"-2147483649", JsonConfigStatusMissing, 7},
        {"4294967296", JsonConfigStatusMissing, 7},
        {"1e300", JsonConfigStatusMissing, 7},
        {"-1e300", JsonConfigStatusMissing, 7},
    };
    const int32_t fallback = 7;
    for(const auto& c : cases) {
        const std::string text = std::string("{\"i\": ") + c.stored + "}";
        put("/ext/int.json", text);
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/int.json"), JsonConfigStatusOk);
        // The value 1 is neither the default nor a stored value in the table, so it shows that a
        // refused read without a default leaves the caller's variable alone.
        int32_t untouched = 1;
        // The read without a default has to come first. The one with a default replaces a refused
        // value by 7, after which the refusal could no longer be seen.
        EXPECT_EQ(json_config_read_int(config, "i", &untouched, nullptr), c.status) << c.stored;
        if(c.status != JsonConfigStatusOk) {
            EXPECT_EQ(untouched, 1) << c.stored;
        }
        int32_t value = 0;
        EXPECT_EQ(json_config_read_int(config, "i", &value, &fallback), c.status) << c.stored;
        EXPECT_EQ(value, c.value) << c.stored;
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        // A value read leaves the file as it was; a refused one is replaced by the default.
        if(c.status == JsonConfigStatusOk) {
            // The comparison is on the exact text, so a stored "-3.7" must keep its fraction
            // although the caller received -3.
            EXPECT_EQ(get("/ext/int.json"), text) << c.stored;
        } else {
            EXPECT_EQ(run(TAZU_PYTHON " -c 'import json,sys; print(json.loads(sys.stdin.read())[\"i\"])' <<'END'\n" +
                          get("/ext/int.json") + "\nEND"),
                      "7\n")
                << c.stored;
        }
    }
}

TEST_F(Files, JsonConfigOpensOnceAndCapsSize) {
    // The text is well-formed JSON, eight characters longer than the limit, so its size is the
    // only reason to refuse it.
    put("/ext/big.json", "{\"k\":\"" + std::string(JSON_CONFIG_MAX_FILE_SIZE, 'x') + "\"}");
    JsonConfig* c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, "/ext/big.json"), JsonConfigStatusMissing);
    // A second open halts even though the first one found nothing usable. The death check runs in
    // a child process, so the config here is unaffected and still has to be freed.
    EXPECT_DEATH(json_config_open(c, "/ext/big.json"), "vuxo_check failed");
    json_config_free(c);
}

// Flattens a walk into one string that can be compared whole: a space follows each entry, and
// directories carry a trailing slash. A failed read adds "<error>", while a root that does not
// open yields an empty string.
std::string walk(Storage* storage, const char* root, bool recursive, DirWalkFilterCb filter) {
    DirWalk* w = dir_walk_alloc(storage);
    dir_walk_set_recursive(w, recursive);
    dir_walk_set_filter_cb(w, filter, nullptr);
    std::string out;
    if(dir_walk_open(w, root)) {
        Str path;
        FileInfo info;
        DirWalkResult r;
        while((r = dir_walk_read(w, path, &info)) == DirWalkOK) {
            out += path.text() + (file_info_is_dir(&info) ? "/" : "") + " ";
        }
        if(r == DirWalkError) out += "<error>";
    }
    // Close is called whether or not the open succeeded, and before the walker is freed.
    dir_walk_close(w);
    dir_walk_free(w);
    return out;
}

TEST_F(Files, DirWalkDepthFirst) {
    put("/ext/w/a/1", "1");
    put("/ext/w/a/b/2", "2");
    put("/ext/w/c", "3");
    storage_simply_mkdir(storage_, "/ext/w/empty");
    put("/ext/w/a/3", "4");
    // A directory is reported before its contents, and a subdirectory is finished before its
    // parent goes on: "a/3", although written last, follows "a/b/2" and precedes "c".
    EXPECT_EQ(walk(storage_, "/ext/w", true, nullptr),
              "/ext/w/a/ /ext/w/a/1 /ext/w/a/b/ /ext/w/a/b/2 /ext/w/a/3 /ext/w/c /ext/w/empty/ ");
    EXPECT_EQ(walk(storage_, "/ext/w", false, nullptr), "/ext/w/a/ /ext/w/c /ext/w/empty/ ");
    // The filter only hides entries from the caller. The walk still descends into directories it
    // rejects, otherwise "a/b/2" would not appear below.
    auto files_only = [](const char*, FileInfo* fi, void*) { return !file_info_is_dir(fi); };
    EXPECT_EQ(walk(storage_, "/ext/w", true, files_only), "/ext/w/a/1 /ext/w/a/b/2 /ext/w/a/3 /ext/w/c ");
    EXPECT_EQ(walk(storage_, "/ext/none", true, nullptr), "");
}

TEST(Property, JoinsKeysAndFormatsValues) {
    std::vector<std::string> seen;
    // The callback receives the context's last pointer, here the vector, and marks a final entry
    // with "!" so that the flag shows up in the compared text.
    PropertyValueContext ctx{vuxo_string_alloc(),
                             vuxo_string_alloc(),
                             [](const char* k, const char* v, bool last, void* c) {
                                 static_cast<std::vector<std::string>*>(c)->push_back(std::string(k) + "=" + v +
                                                                                      (last ? "!" : ""));
                             },
                             '.',
                             false,
                             &seen};
    // The count says how many arguments after it are key parts: "power" and "version" are joined
    // by the separator, and the remaining 3 and "x" fill the format, giving "3.x".
    property_value_out(&ctx, "%d.%s", 2, "power", "version", 3, "x");
    ctx.last = true;
    // With a null format the argument after the key parts is the value itself, so its "%d" is
    // copied and not expanded.
    property_value_out(&ctx, nullptr, 1, "name", "%d literal");
    EXPECT_EQ(seen, (std::vector<std::string>{"power.version=3.x", "name=%d literal!"}));
    vuxo_string_free(ctx.key);
    vuxo_string_free(ctx.value);
}

TEST(Tzutil, ZoneListIsSortedWestToEast) {
    DateTime summer{};
    // The date decides which offsets apply. On 1 July Berlin has summer time, 120 minutes instead
    // of 60, and its "CE%sT" takes "S" to read CEST. Sydney is in winter then and stays at its
    // standard 600.
    tz_date_init(&summer.date, 2026, 7, 1);
    TzutilTzInfoList list{};
    tzutil_compile_zone_list(&list, &summer);
    ASSERT_EQ(list.count, 113u);
    EXPECT_STREQ(list.entries[0].name, "Midway");
    for(size_t i = 1; i < list.count; i++) {
        const int32_t a = tz_offset_to_minutes(list.entries[i - 1].offset),
                      b = tz_offset_to_minutes(list.entries[i].offset);
        // Equal offsets are ordered by name. The comparison is strict, so the same name listed
        // twice at one offset would fail as well.
        ASSERT_TRUE(a < b || (a == b && strcmp(list.entries[i - 1].name, list.entries[i].name) < 0)) << i;
    }
    std::map<std::string, TzutilTzInfo> by_name;
    for(size_t i = 0; i < list.count; i++) by_name[list.entries[i].name] = list.entries[i];
    EXPECT_EQ(tz_offset_to_minutes(by_name["Berlin"].offset), 120);
    EXPECT_STREQ(by_name["Berlin"].abbr_formatter, "CE%sT");
    EXPECT_STREQ(by_name["Berlin"].abbr_param, "S");
    EXPECT_EQ(tz_offset_to_minutes(by_name["Sydney"].offset), 600);
    tzutil_info_list_free(&list);
    // Freeing also clears the pointer in the caller's struct, so the list does not keep a dangling
    // one.
    EXPECT_EQ(list.entries, nullptr);
}

TEST(SlRps, VersionText) {
    Str out;
    // Each field has a different value, so a swapped pair would show in the text. The seventh and
    // sixth fields lead as the hex digits "ab"; then come the first, second, fifth, third, eighth
    // and fourth.
    const SlRpsNwpVersion v{1, 2, 3, 4, 5, 0xb, 0xa, 6};
    sl_rps_format_nwp_version(out, &v);
    EXPECT_EQ(out.text(), "ab.1.2.5.3.6.4");
}

} // namespace
