// Naming rules: validation, case, canonical keys, long and short names.
#include "fat_test_util.h"

namespace {

// Works through a table. A row with a key must canonicalize to it, upper-cased, with repeated
// slashes merged, a leading slash added and a trailing one dropped. A null key marks a path that
// has to be refused.
TEST(Names, CanonicalKeys) {
    struct Case {
        const char* path;
        FatResult result;
        const char* key;
    } cases[] = {
        {"/ext/a.txt", FatResultOk, "/EXT/A.TXT"},
        {"/ext//A.TXT", FatResultOk, "/EXT/A.TXT"},
        {"ext/a.txt/", FatResultOk, "/EXT/A.TXT"},
        {"", FatResultOk, "/"},
        {"//", FatResultOk, "/"},
        {"/ext/\xc3\xa4rger \xc3\x9f", FatResultOk, "/EXT/\xc3\x84RGER \xc3\x9f"}, // one-to-one case only
        {"/ext/\xce\xb1\xce\xb2", FatResultOk, "/EXT/\xce\x91\xce\x92"},
        {"/ext/\xf0\x9f\x98\x80.png", FatResultOk, "/EXT/\xf0\x9f\x98\x80.PNG"},
        {"/ext/a.txt.", FatResultInvalidName, nullptr},
        {"/ext/a.txt ", FatResultInvalidName, nullptr},
        {"/ext/./a", FatResultInvalidName, nullptr},
        {"/ext/../a", FatResultInvalidName, nullptr},
        {"/ext/a\\b", FatResultInvalidName, nullptr},
        {"/ext/a:b", FatResultInvalidName, nullptr},
        {"/ext/a*", FatResultInvalidName, nullptr},
        {"/ext/a?", FatResultInvalidName, nullptr},
        {"/ext/\"a\"", FatResultInvalidName, nullptr},
        {"/ext/<a>", FatResultInvalidName, nullptr},
        {"/ext/a|b", FatResultInvalidName, nullptr},
        {"/ext/a\tb", FatResultInvalidName, nullptr},
        {"/ext/\xc3", FatResultInvalidName, nullptr},             // cut sequence
        {"/ext/\xc0\xaf", FatResultInvalidName, nullptr},         // overlong '/'
        {"/ext/\xed\xa0\x80", FatResultInvalidName, nullptr},     // a surrogate
        {"/ext/\xf4\x90\x80\x80", FatResultInvalidName, nullptr}, // past U+10FFFF
    };
    for(const Case& c : cases) {
        char key[128];
        EXPECT_EQ(fat_path_canonical(c.path, key, sizeof(key)), c.result) << c.path;
        // After a refusal the buffer is not looked at, so the rows say nothing about what a failed
        // call leaves in it.
        if(c.key) {
            EXPECT_STREQ(key, c.key) << c.path;
        }
    }
    // The key "/ABCDEF" takes 7 characters and a terminator, 8 bytes against 4 here. A short
    // buffer is reported as a bad parameter, not as a bad name, and the key is not cut to fit.
    char tiny[4];
    EXPECT_EQ(fat_path_canonical("/abcdef", tiny, sizeof(tiny)), FatResultInvalidParameter);
}

// With a prefix the digit is returned and rest points just behind the colon, slashes untouched.
// Without one the result is -1 and rest is the whole path.
TEST(Names, DrivePrefix) {
    const char* rest;
    EXPECT_EQ(fat_path_drive("1://update/x", &rest), 1);
    EXPECT_STREQ(rest, "//update/x");
    EXPECT_EQ(fat_path_drive("0:/", &rest), 0);
    EXPECT_EQ(fat_path_drive("/ext/x", &rest), -1);
    EXPECT_STREQ(rest, "/ext/x");
}

class Names : public VolumeTest {};

// Each file holds its own name as content, so a read through another spelling shows which entry
// the lookup really found.
TEST_P(Names, LookupIgnoresCaseAndNamesKeepIt) {
    const char* names[] = {"MixedCase.Txt",    "lower.txt",    "UPPER.TXT",       "no_ext",
                           "two.dots.here",    ".hidden",      "with space",      "\xc3\xa4\xc3\xb6\xc3\xbc.txt",
                           "\xf0\x9f\x98\x80", "x+y,z;w=v[1]", "LONGERTHAN8.TXT", "a.jpeg"};
    for(const char* n : names) ASSERT_EQ(write_file(vol_, (std::string("/") + n).c_str(), n), FatResultOk) << n;
    remount();
    auto listed = list_dir(vol_, "/");
    std::vector<std::string> want(std::begin(names), std::end(names));
    // The comparison includes order: names must be listed as they were created, with their case
    // intact.
    EXPECT_EQ(listed, want);
    EXPECT_EQ(read_or_error(vol_, "/mixedcase.TXT"), "MixedCase.Txt");
    EXPECT_EQ(read_or_error(vol_, "/\xc3\x84\xc3\x96\xc3\x9c.TXT"), "\xc3\xa4\xc3\xb6\xc3\xbc.txt");
    // The new name differs from lower.txt in case alone, so creating it must collide instead of
    // adding a second entry.
    EXPECT_EQ(write_file(vol_, "/LOWER.TXT", "x", FatModeWrite | FatModeCreateNew), FatResultExist);
    EXPECT_EQ(write_file(vol_, "/bad?", "x"), FatResultInvalidName);
    // The bad character sits in a parent folder's name. It has to be reported as an invalid name,
    // not as a missing folder.
    EXPECT_EQ(fat_stat(vol_, "/bad|/x", nullptr), FatResultInvalidName);
}

// The limit of 255 counts UTF-16 units, not bytes: the euro name is 765 bytes of UTF-8 and still
// fits, while 256 plain letters do not.
TEST_P(Names, LongestNames) {
    std::string n255(255, 'n'), n256(256, 'n');
    ASSERT_EQ(write_file(vol_, ("/" + n255).c_str(), "long"), FatResultOk);
    EXPECT_EQ(write_file(vol_, ("/" + n256).c_str(), "x"), FatResultInvalidName);
    std::string wide; // 255 units of 3-byte UTF-8
    for(int i = 0; i < 255; i++) wide += "\xe2\x82\xac";
    ASSERT_EQ(write_file(vol_, ("/" + wide).c_str(), "euro"), FatResultOk);
    remount();
    EXPECT_EQ(read_or_error(vol_, ("/" + n255).c_str()), "long");
    EXPECT_EQ(list_dir(vol_, "/"), (std::vector<std::string>{n255, wide}));
    // Deep paths.
    std::string path;
    // The folder names add up to 710 characters over 20 levels, well past 255, so the limit must
    // hold for one name and not for the whole path.
    for(int i = 0; i < 20; i++) {
        path += "/level " + std::to_string(i) + " with a longish folder name";
        ASSERT_EQ(fat_mkdir(vol_, path.c_str()), FatResultOk) << i;
    }
    ASSERT_EQ(write_file(vol_, (path + "/leaf").c_str(), "deep"), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, (path + "/LEAF").c_str()), "deep");
}

TEST_P(Names, SimilarLongNamesGetDistinctShortNames) {
    // Short names only matter on FAT; every file must stay reachable by its long name.
    for(int i = 0; i < 40; i++) {
        std::string p = "/Report for the year " + std::to_string(2000 + i) + ".document";
        ASSERT_EQ(write_file(vol_, p.c_str(), std::to_string(i)), FatResultOk);
    }
    // This name is itself a valid 8.3 name. Writing it must make a new file, even if a long-named
    // file already has it as its generated short name.
    ASSERT_EQ(write_file(vol_, "/REPORT~1.DOC", "short"), FatResultOk); // the first tail, taken
    remount();
    for(int i = 0; i < 40; i++) {
        std::string p = "/report for the year " + std::to_string(2000 + i) + ".DOCUMENT";
        EXPECT_EQ(read_or_error(vol_, p.c_str()), std::to_string(i));
    }
    EXPECT_EQ(read_or_error(vol_, "/REPORT~1.DOC"), "short");
    // 40 long names and one short. Had the short write opened a long-named file through its alias,
    // the listing would hold 40.
    EXPECT_EQ(list_dir(vol_, "/").size(), 41u);
}

INSTANTIATE_TEST_SUITE_P(Fat, Names, ::testing::Values(FatFormatFat32, FatFormatExfat), param_name);

} // namespace
