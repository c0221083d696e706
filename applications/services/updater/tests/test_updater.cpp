// The updater's rules that need no service around them: the automatic update's window, the
// update directory's choice of a bundle, the status texts, and where a download may be saved.
#include "updater_i.h"

#include <toolbox/fetch_file_save.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct WindowCase {
    uint32_t hour, minute, start, end;
    bool allowed;
};

TEST(UpdaterWindow, MinutesOfTheDayInsideStartUntilEnd) {
    const WindowCase cases[] = {
        // 22:00 to 04:00 wraps midnight.
        {23, 30, 1320, 240, true},
        {3, 59, 1320, 240, true},
        {4, 0, 1320, 240, false},
        {12, 0, 1320, 240, false},
        {22, 0, 1320, 240, true},
        {21, 59, 1320, 240, false},
        {0, 0, 1320, 240, true},
        // The default 02:00 to 05:00.
        {2, 0, 120, 300, true},
        {4, 59, 120, 300, true},
        {5, 0, 120, 300, false},
        {1, 59, 120, 300, false},
        // Start equal to end allows nothing, whatever the time.
        {2, 0, 120, 120, false},
        {0, 0, 0, 0, false},
        {23, 59, 1439, 1439, false},
        // The whole day but its last minute; from midnight.
        {23, 58, 0, 1439, true},
        {23, 59, 0, 1439, false},
        {0, 0, 0, 1, true},
        // Ending at midnight's first minute: only the last minute of the day.
        {23, 59, 1439, 0, true},
        {0, 0, 1439, 0, false},
    };
    for(const WindowCase& c : cases) {
        EXPECT_EQ(updater_autoupdate_window_allows(c.hour * 60 + c.minute, c.start, c.end), c.allowed)
            << c.hour << ":" << c.minute << " in " << c.start << "-" << c.end;
    }
}

std::string file(const char* target, const char* url, const char* type = "\"update_tgz\"", const char* sha = "\"aa\"") {
    std::string f = std::string("{\"target\":\"") + target + "\",\"url\":\"" + url + "\"";
    if(type) f += std::string(",\"type\":") + type;
    if(sha) f += std::string(",\"sha256\":") + sha;
    return f + "}";
}

std::string version(const char* v, const std::string& files, const char* changelog = "\"notes\"") {
    std::string s = std::string("{\"version\":\"") + v + "\",\"files\":[" + files + "]";
    if(changelog) s += std::string(",\"changelog\":") + changelog;
    return s + "}";
}

std::string directory(const std::string& release_versions, const std::string& extra_channels = "") {
    return "{\"channels\":[" + extra_channels + "{\"id\":\"release\",\"versions\":[" + release_versions + "]}]}";
}

struct ParseCase {
    const char* what;
    std::string json;
    const char* channel;
    const char* version; // nullptr: no match
    const char* url;
};

TEST(UpdaterDirectory, TheLastMatchingVersionOfTheChannelForThisTarget) {
    const std::string a = file("f21", "https://u/a"), b = file("f21", "https://u/b");
    const ParseCase cases[] = {
        {"1.0 then 1.1", directory(version("1.0", a) + "," + version("1.1", b)), "release", "1.1", "https://u/b"},
        {"1.1 then 1.0", directory(version("1.1", b) + "," + version("1.0", a)), "release", "1.0", "https://u/a"},
        {"another type is skipped",
         directory(version("1.0", a) + "," + version("1.1", file("f21", "https://u/zip", "\"zip\""))), "release", "1.0",
         "https://u/a"},
        {"no sha256 is skipped", directory(version("1.1", file("f21", "https://u/n", "\"update_tgz\"", nullptr))),
         "release", nullptr, nullptr},
        {"the first file for the target", directory(version("2", file("f22", "https://u/x") + "," + b + "," + a)),
         "release", "2", "https://u/b"},
        {"no file for this target", directory(version("2", file("f22", "https://u/x"))), "release", nullptr, nullptr},
        {"a version without changelog", directory(version("2", a, nullptr)), "release", nullptr, nullptr},
        {"another channel", directory(version("2", a), "{\"id\":\"beta\",\"versions\":[" + version("9", b) + "]},"),
         "beta", "9", "https://u/b"},
        {"a missing channel", directory(version("2", a)), "nightly", nullptr, nullptr},
        {"not JSON", "{\"channels\":[", "release", nullptr, nullptr},
        {"no channels array", "{\"channels\":{}}", "release", nullptr, nullptr},
    };
    for(const ParseCase& c : cases) {
        UpdateMetadata m;
        update_metadata_init(&m);
        const bool found = update_parser_metadata_parse_text(c.json.data(), c.json.size(), c.channel, 21, &m);
        EXPECT_EQ(found, c.version != nullptr) << c.what;
        if(found && c.version) {
            EXPECT_STREQ(vuxo_string_get_cstr(m.version), c.version) << c.what;
            EXPECT_STREQ(vuxo_string_get_cstr(m.url), c.url) << c.what;
            EXPECT_STREQ(vuxo_string_get_cstr(m.id), c.channel) << c.what;
        }
        update_metadata_clear(&m);
    }
}

TEST(UpdaterStatus, TextsAndTheUnknownCode) {
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusOk), "Success");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusBatteryLow), "Battery level too low");
    EXPECT_STREQ(updater_get_status_string(UpdaterStatusUnknownFailure), "Unknown error");
    EXPECT_STREQ(updater_get_status_string(static_cast<UpdaterStatus>(14)), "Unknown error code");
}

TEST(FetchFileSave, OnlyFilesInsideTheWritableVolumes) {
    struct Case {
        const char* path;
        const char* normal; // nullptr: refused
    };
    const Case cases[] = {
        {"/ext/update/bundle.tar", "/ext/update/bundle.tar"},
        {"/bkp/recovery/update.json", "/bkp/recovery/update.json"},
        {"/ext//update/./bundle.tar", "/ext/update/bundle.tar"},
        {"/ext/../data/settings.json", nullptr},
        {"/ext/update/../../int/x", nullptr},
        {"/extra/file", nullptr},
        {"/ext", nullptr},
        {"/data/settings.json", nullptr},
        {"ext/file", nullptr},
        {"/ext/a\\b", nullptr},
    };
    for(const Case& c : cases) {
        VuxoString* out = vuxo_string_alloc();
        const bool allowed = fetch_file_save_path_is_allowed(c.path, out);
        EXPECT_EQ(allowed, c.normal != nullptr) << c.path;
        if(allowed && c.normal) {
            EXPECT_STREQ(vuxo_string_get_cstr(out), c.normal) << c.path;
        }
        vuxo_string_free(out);
    }
}

} // namespace
