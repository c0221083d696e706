/*
 * Runs the settings provider against a storage double: a test puts a JSON document at one path,
 * loads it through a constant descriptor table into a record, then checks the record, the file
 * left behind, the count of writes and the log. The table, its interfaces and the expected
 * defaults are built first and shared by the fixture tests. Loads and saves through the fixture
 * use a fresh provider per call, so a value can pass from one to the next only through the file.
 * Python reads stored files back, which keeps the check of their format independent of the
 * provider's own JSON code.
 */
#include "toolbox_test.h"

#include <setting_provider/setting_provider.h>
#include <toolbox/secret.h>
#include <vuxo/core/record.h>

#include <cstddef>

using namespace toolbox_test;

namespace {

constexpr const char* kPath = "/ext/s.json";

/* ---- A record with every leaf type ---- */

enum Mode : uint8_t { ModeSlow, ModeFast, ModeOff };
// The position in this array is the enumerator's value, so the order must follow Mode, and the
// length given in kMode must grow with it.
const char* const kModes[] = {"slow", "fast", "off"};

struct Point {
    int x;
    int y;
};

// Array sizes here are limits under test: name holds 7 characters and its terminator, secret holds
// 15. Changing them shifts which of the literals below are one byte too long.
struct Record {
    bool flag;
    int level;
    float gain;
    char name[8];
    char secret[16];
    Mode mode;
    Point point; // custom "x,y"
    Point raw;   // raw {"x":..,"y":..}
    struct {
        int a;
        int b;
    } pair; // named struct: a <= b
};

struct MinMax {
    int min, max;
};
// Reaches in_range through the context pointer of the "level" descriptor, which lets one callback
// serve different ranges.
const MinMax kLevelRange{0, 10};

// Both bounds are inclusive: for "level" 0 and 10 pass and 11 fails. The context is read without a
// null check, so a setting using this callback must supply a MinMax.
bool in_range(const SettingProviderSetting* s, int v) {
    const auto* r = static_cast<const MinMax*>(s->context);
    return v >= r->min && v <= r->max;
}

// Zero is rejected, and so is NaN, since any comparison with it is false.
bool positive(const SettingProviderSetting*, float v) {
    return v > 0;
}

bool not_bad(const SettingProviderSetting*, const char* v) {
    return strcmp(v, "bad") != 0;
}

bool point_ser(const SettingProviderSetting*, const void* value, VuxoString* out) {
    const auto* p = static_cast<const Point*>(value);
    vuxo_string_printf(out, "%d,%d", p->x, p->y);
    return true;
}

// Both numbers must convert: "7,8" gives {7,8}, while "7" returns false with x already written, so
// the target of a failed call cannot be used as it stands.
bool point_de(const SettingProviderSetting*, const char* text, void* value) {
    auto* p = static_cast<Point*>(value);
    return sscanf(text, "%d,%d", &p->x, &p->y) == 2;
}

bool raw_ser(const SettingProviderSetting*, const void* value, cJSON* object) {
    const auto* p = static_cast<const Point*>(value);
    cJSON_AddNumberToObject(object, "x", p->x);
    cJSON_AddNumberToObject(object, "y", p->y);
    return true;
}

// Both members are checked before either is written, so a failure leaves the target as it was. An
// item that is not an object, such as 7, has no "x" to find and fails at the same check.
bool raw_de(const SettingProviderSetting*, const cJSON* item, void* value) {
    auto* p = static_cast<Point*>(value);
    const cJSON* x = cJSON_GetObjectItem(item, "x");
    const cJSON* y = cJSON_GetObjectItem(item, "y");
    if(!cJSON_IsNumber(x) || !cJSON_IsNumber(y)) return false;
    p->x = x->valueint;
    p->y = y->valueint;
    return true;
}

// The pair type has no name, hence the decltype. This rule spans two members, so neither member's
// own descriptor could express it; equal values pass.
bool ordered(const SettingProviderSetting*, const void* value) {
    const auto* p = static_cast<const decltype(Record::pair)*>(value);
    return p->a <= p->b;
}

const Point kDefaultPoint{1, 2};
// Enum defaults are passed by address and read with type_size, so this has to be an object of the
// same type as the field.
const Mode kDefaultMode = ModeFast;

const SettingProviderBoolInterface kFlag{true};
const SettingProviderIntInterface kLevel{in_range, 5};
const SettingProviderFloatInterface kGain{positive, 1.5f};
const SettingProviderStringInterface kName{not_bad, "dev", sizeof(Record::name), false};
const SettingProviderStringInterface kSecret{nullptr, "", sizeof(Record::secret), true};
const SettingProviderEnumInterface kMode{kModes, 3, sizeof(Mode), &kDefaultMode};
const SettingProviderCustomInterface kPoint{nullptr, point_ser, point_de, &kDefaultPoint, sizeof(Point)};
const SettingProviderRawInterface kRaw{nullptr, raw_ser, raw_de, &kDefaultPoint, sizeof(Point)};
const SettingProviderIntInterface kPlain{nullptr, 0};
// With kPlain's 0 for "a", the default 3 for "b" keeps a <= b; the members' defaults together must
// satisfy the check of their struct.
const SettingProviderIntInterface kPlainB{nullptr, 3};
// Offsets count from the start of the pair, not of Record, because the descriptor of "pair"
// already adds its own offset. The second one relies on b directly following a.
const SettingProviderSetting kPairMembers[] = {
    {"a", &kPlain, nullptr, 0, SettingProviderSettingTypeInt},
    {"b", &kPlainB, nullptr, sizeof(int), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kPair{ordered, kPairMembers, 2};

// Names are the JSON keys and offsets locate the fields. A new Record field needs an entry here, a
// value in defaults() and a comparison in same(), or the tests will not notice it.
const SettingProviderSetting kMembers[] = {
    {"flag", &kFlag, nullptr, offsetof(Record, flag), SettingProviderSettingTypeBool},
    {"level", &kLevel, &kLevelRange, offsetof(Record, level), SettingProviderSettingTypeInt},
    {"gain", &kGain, nullptr, offsetof(Record, gain), SettingProviderSettingTypeFloat},
    {"name", &kName, nullptr, offsetof(Record, name), SettingProviderSettingTypeString},
    {"secret", &kSecret, nullptr, offsetof(Record, secret), SettingProviderSettingTypeString},
    {"mode", &kMode, nullptr, offsetof(Record, mode), SettingProviderSettingTypeEnum},
    {"point", &kPoint, nullptr, offsetof(Record, point), SettingProviderSettingTypeCustom},
    {"raw", &kRaw, nullptr, offsetof(Record, raw), SettingProviderSettingTypeRaw},
    {"pair", &kPair, nullptr, offsetof(Record, pair), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kRoot{nullptr, kMembers, VUXO_COUNT_OF(kMembers)};
// Without a name the members land directly in "values"; "pair" has one and so becomes a nested
// object there.
const SettingProviderSetting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

// Repeats by hand the defaults held in the interface constants above, so the two must change
// together. The secret stays zeroed by the initializer.
Record defaults() {
    Record r{};
    r.flag = true;
    r.level = 5;
    r.gain = 1.5f;
    strcpy(r.name, "dev");
    r.mode = ModeFast;
    r.point = {1, 2};
    r.raw = {1, 2};
    r.pair = {0, 3};
    return r;
}

// Compares field by field because memcmp would also see padding and the bytes behind string
// terminators. Exact float equality works as the gain used is 1.5, which binary floating point
// represents exactly.
bool same(const Record& a, const Record& b) {
    return a.flag == b.flag && a.level == b.level && a.gain == b.gain && strcmp(a.name, b.name) == 0 &&
        strcmp(a.secret, b.secret) == 0 && a.mode == b.mode && a.point.x == b.point.x && a.point.y == b.point.y &&
        a.raw.x == b.raw.x && a.raw.y == b.raw.y && a.pair.a == b.pair.a && a.pair.b == b.pair.b;
}

// Python reads a stored file and prints one expression of it.
std::string py(const std::string& expr, const std::string& text) {
    // One file per process: test programs of other builds may run at the same time.
    const std::string path = "/tmp/tazu_sp_doc." + std::to_string(getpid()) + ".json";
    write_host(path, text);
    // The script sits between single quotes for the shell, so expr may contain double quotes only.
    // Commas at its top level become arguments of print: two values come out separated by a space,
    // and the output ends in a newline, which the expected strings include.
    std::string out = run(TAZU_PYTHON " -c 'import json; d=json.load(open(\"" + path + "\")); print(" + expr + ")'");
    unlink(path.c_str());
    return out;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override { storage_double_init(); }
    // Runs after each fixture test, so a file handle left open on a failure path fails the test as
    // well.
    void TearDown() override { EXPECT_EQ(storage_double_open_count(), 0u); }

    // The defaults suit a version 1 file without migrations. The result is true also when values
    // had to be replaced, so callers compare the record to learn what was loaded.
    bool load(Record& r, int version = 1, const SettingProviderMigration* m = nullptr, size_t n = 0) {
        SettingProvider* p = setting_provider_alloc(kPath, version, m, n);
        const bool ok = setting_provider_load(p, &kRootSetting, &r);
        setting_provider_free(p);
        return ok;
    }
    bool save(const Record& r) {
        SettingProvider* p = setting_provider_alloc(kPath, 1, nullptr, 0);
        const bool ok = setting_provider_save(p, &kRootSetting, &r);
        setting_provider_free(p);
        return ok;
    }
};

TEST_F(Settings, EmptyValuesLoadDefaultsAndRewriteEveryKey) {
    put(kPath, "{\"version\": 1, \"values\": {}}");
    // Starts zeroed, so a default such as level 5 can only have been put there by the load.
    Record r{};
    ASSERT_TRUE(load(r));
    EXPECT_TRUE(same(r, defaults()));
    const std::string text = get(kPath);
    EXPECT_EQ(
        py("d[\"version\"], sorted(d[\"values\"]), d[\"values\"][\"mode\"], d[\"values\"][\"point\"], "
           "d[\"values\"][\"pair\"]",
           text),
        "1 ['flag', 'gain', 'level', 'mode', 'name', 'pair', 'point', 'raw', 'secret'] fast 1,2 {'a': 0, 'b': 3}\n");
}

TEST_F(Settings, MissingDamagedAndMalformedFilesGiveDefaults) {
    for(const char* content :
        {"", "not json", "[1,2]", "{\"values\":{}}", "{\"version\":1}", "{\"version\":\"1\",\"values\":{}}"}) {
        SCOPED_TRACE(content);
        // Each document needs empty storage, otherwise the file repaired for the previous one
        // would still be there. An entry without characters puts nothing, which covers the missing
        // file.
        storage_double_init();
        if(*content) put(kPath, content);
        Record r{};
        ASSERT_TRUE(load(r));
        EXPECT_TRUE(same(r, defaults()));
        EXPECT_EQ(py("d[\"version\"], d[\"values\"][\"level\"]", get(kPath)), "1 5\n");
    }
}

TEST_F(Settings, FieldsAreDefaultedAlone) {
    // One document mixes good and bad values, to show that a bad one costs only its own field, or
    // its own struct in the case of "pair".
    put(kPath, R"({"version":1,"values":{"flag":false,"level":3.7,"gain":-1,"name":"toolong1","mode":"turbo",
        "point":"7,8","raw":{"x":3,"y":4},"pair":{"a":9,"b":1},"secret":"abc","extra":42},"top":true})");
    Record r{};
    ASSERT_TRUE(load(r));
    EXPECT_FALSE(r.flag);
    // A fraction is cut off, not rounded and not refused: 3.7 becomes 3, which is within 0 to 10.
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.gain, 1.5f);     // invalid
    EXPECT_STREQ(r.name, "dev"); // one byte too long
    EXPECT_EQ(r.mode, ModeFast); // not in the map
    EXPECT_EQ(r.point.x, 7);
    EXPECT_EQ(r.raw.y, 4);
    EXPECT_EQ(r.pair.a, 0); // the struct's own check failed: whole struct defaulted
    EXPECT_EQ(r.pair.b, 3);
    EXPECT_STREQ(r.secret, "abc");
    // The repair keeps keys no descriptor names; a save drops them.
    const std::string text = get(kPath);
    // The rejected mode was replaced by "fast" in the file, yet level still reads 3.7 there:
    // cutting it to 3 happens in the record and does not count as a repair.
    EXPECT_EQ(py("d[\"values\"][\"extra\"], d[\"top\"], d[\"values\"][\"mode\"], d[\"values\"][\"level\"]", text),
              "42 True fast 3.7\n");
    ASSERT_TRUE(save(r));
    EXPECT_EQ(py("\"extra\" in d[\"values\"], \"top\" in d", get(kPath)), "False False\n");
}

TEST_F(Settings, WrongKindsAndBoundaryValues) {
    put(kPath, R"({"version":1,"values":{"flag":1,"level":1e12,"mode":1,"name":"1234567","point":5,"raw":7}})");
    Record r{};
    ASSERT_TRUE(load(r));
    EXPECT_TRUE(r.flag);
    // 1e12 is beyond both a 32-bit int and the range 0 to 10, so the default is taken.
    EXPECT_EQ(r.level, 5);
    EXPECT_EQ(r.mode, ModeFast);
    EXPECT_STREQ(r.name, "1234567"); // exactly fits
    EXPECT_EQ(r.point.x, 1);
    EXPECT_EQ(r.raw.x, 3 - 2); // default {1,2}; raw_de fails on a number
}

TEST_F(Settings, UnchangedValidFileIsNotWritten) {
    Record r = defaults();
    ASSERT_TRUE(save(r));
    // Counted after the save, so that any later increase comes from the two loads. A load that
    // rewrote a valid file would wear the storage at each start.
    const uint32_t writes = storage_double_write_count();
    Record a{}, b{};
    ASSERT_TRUE(load(a));
    ASSERT_TRUE(load(b));
    EXPECT_TRUE(same(a, r));
    EXPECT_EQ(storage_double_write_count(), writes);
    EXPECT_EQ(get(std::string(kPath) + ".new"), "<missing>");
}

TEST_F(Settings, InvalidSaveWritesNothing) {
    Record r = defaults();
    ASSERT_TRUE(save(r));
    const std::string before = get(kPath);
    r.level = 11;
    EXPECT_FALSE(save(r));
    // 4 is valid and differs from the stored 5, so a save that wrote members before checking the
    // pair would show in the final comparison. Each fault is undone before the next, leaving one
    // reason per refusal.
    r.level = 4;
    r.pair = {5, 1};
    EXPECT_FALSE(save(r));
    r.pair = {0, 3};
    // One past the last entry of kModes, so there is no name to write for it. The enum has a fixed
    // underlying type, which makes the cast well defined.
    r.mode = static_cast<Mode>(3);
    EXPECT_FALSE(save(r));
    EXPECT_EQ(get(kPath), before);
}

TEST_F(Settings, NewerVersionAndMigrations) {
    put(kPath, R"({"version":2,"values":{"level":2}})");
    Record r{};
    ASSERT_TRUE(load(r));
    // Level 2 was valid, but a file newer than the version asked for is not read for its values:
    // everything is reset and the file goes back to version 1.
    EXPECT_EQ(r.level, 5);
    EXPECT_EQ(py("d[\"version\"], d[\"values\"][\"level\"]", get(kPath)), "1 5\n");

    // v1 stored "lvl"; v2 renames it to "level" through a load and a save inside the migration.
    struct V1 {
        int lvl;
    };
    // These descriptors are static so that the lambda below can use them without capturing; a
    // lambda with captures would not convert to the plain function pointer in the table.
    static const SettingProviderIntInterface lvl{nullptr, 0};
    static const SettingProviderSetting v1_members[] = {{"lvl", &lvl, nullptr, 0, SettingProviderSettingTypeInt}};
    static const SettingProviderStructInterface v1{nullptr, v1_members, 1};
    static const SettingProviderSetting v1_root{nullptr, &v1, nullptr, 0, SettingProviderSettingTypeStruct};
    // Brings a version 1 document to version 2. The nested load reads the old layout and the
    // nested save replaces the values with the new one: lvl 6 is stored as level 7, and "lvl"
    // disappears because a save writes only described keys.
    static const SettingProviderMigration migrations[] = {{2, [](SettingProvider* p) {
                                                               V1 old{};
                                                               setting_provider_load(p, &v1_root, &old);
                                                               Record next = defaults();
                                                               next.level = old.lvl + 1;
                                                               return setting_provider_save(p, &kRootSetting, &next);
                                                           }}};
    put(kPath, R"({"version":1,"values":{"lvl":6}})");
    const uint32_t writes = storage_double_write_count();
    ASSERT_TRUE(load(r, 2, migrations, 1));
    EXPECT_EQ(r.level, 7);
    EXPECT_GT(storage_double_write_count(), writes);
    EXPECT_EQ(py("d[\"version\"], d[\"values\"][\"level\"], \"lvl\" in d[\"values\"]", get(kPath)), "2 7 False\n");

    // A missing step resets everything.
    put(kPath, R"({"version":1,"values":{"level":2}})");
    // The only step leads to version 2 and none to 3, so the valid level 2 is given up for the
    // default 5 and the file is stamped 3.
    ASSERT_TRUE(load(r, 3, migrations, 1));
    EXPECT_EQ(r.level, 5);
    EXPECT_EQ(py("d[\"version\"]", get(kPath)), "3\n");
}

TEST_F(Settings, ResetWritesDefaults) {
    Record r{};
    r.level = 9;
    SettingProvider* p = setting_provider_alloc(kPath, 1, nullptr, 0);
    ASSERT_TRUE(setting_provider_reset(p, &kRootSetting, &r));
    // The record is optional: with null only the file is set to defaults.
    ASSERT_TRUE(setting_provider_reset(p, &kRootSetting, nullptr));
    setting_provider_free(p);
    EXPECT_TRUE(same(r, defaults()));
    EXPECT_EQ(py("d[\"values\"][\"name\"]", get(kPath)), "dev\n");
}

TEST_F(Settings, SecretsAreNeverLogged) {
    LogCapture log;
    Record r = defaults();
    strcpy(r.secret, "hunter2-is-longer-than-16");
    r.secret[15] = '\0';
    char long_secret[40] = "passphrase-way-too-long";
    // The value has 23 characters and needs 24 bytes where the field has 16, so it is rejected,
    // and the log may name the key only.
    put(kPath, std::string(R"({"version":1,"values":{"secret":")") + long_secret + "\"}}");
    Record loaded{};
    ASSERT_TRUE(load(loaded));
    EXPECT_STREQ(loaded.secret, "");
    EXPECT_TRUE(log.contains("Invalid \"secret\" string value."));
    EXPECT_FALSE(log.contains("passphrase")) << log.text();
    // Rejected at save: one byte over (the terminator does not fit).
    memset(r.secret, 'p', sizeof(r.secret));
    Record bad = r;
    SettingProvider* p = setting_provider_alloc(kPath, 1, nullptr, 0);
    // Build a value that fails the length check without overrunning: validate through a copy.
    static const SettingProviderStringInterface tiny{nullptr, "", 4, true};
    // A limit of 4 leaves room for 3 characters, while the array passed in really has 16 bytes.
    // The 11 characters of the value therefore fail the length check without any read past the
    // array.
    static const SettingProviderSetting tiny_setting{"secret", &tiny, nullptr, 0, SettingProviderSettingTypeString};
    char value[16] = "toplongpass";
    EXPECT_FALSE(setting_provider_save(p, &tiny_setting, value));
    setting_provider_free(p);
    (void)bad;
    EXPECT_TRUE(log.contains("Invalid \"secret\" string save attempt."));
    EXPECT_FALSE(log.contains("toplongpass"));
    // Ordinary strings still show their value.
    put(kPath, R"({"version":1,"values":{"name":"bad"}})");
    ASSERT_TRUE(load(loaded));
    EXPECT_TRUE(log.contains("Invalid \"name\" string value: \"bad\"."));
}

// Secrets are kept sealed for their key on this device; one found in clear is sealed at once.
TEST_F(Settings, SecretsAreSealedInTheFile) {
    LogCapture log;
    Record r = defaults();
    strcpy(r.secret, "hunter2");
    ASSERT_TRUE(save(r));
    std::string text = get(kPath);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    const std::string sealed = py("d[\"values\"][\"secret\"][\"sealed\"]", text);
    // Sealing adds SECRET_OVERHEAD bytes to the 7 of the text and hex doubles the sum; the last 1
    // is the newline from print, which is cut off again before the value is altered below.
    EXPECT_EQ(sealed.size(), 2 * (strlen("hunter2") + SECRET_OVERHEAD) + 1) << sealed;
    Record back{};
    ASSERT_TRUE(load(back));
    EXPECT_TRUE(same(back, r));
    const uint32_t writes = storage_double_write_count();
    ASSERT_TRUE(load(back));
    EXPECT_EQ(storage_double_write_count(), writes) << "a sealed value that opens needs no repair";

    put(kPath, R"({"version":1,"values":{"secret":"in-clear"}})");
    ASSERT_TRUE(load(back));
    EXPECT_STREQ(back.secret, "in-clear");
    text = get(kPath);
    EXPECT_EQ(text.find("in-clear"), std::string::npos) << "rewritten sealed: " << text;
    EXPECT_TRUE(log.contains("Sealing \"secret\", found in clear."));
    // The first load returned the clear text and rewrote the file; this one has to open the sealed
    // form and get the same text.
    ASSERT_TRUE(load(back));
    EXPECT_STREQ(back.secret, "in-clear");

    // What does not open gives the default, and the log names the reason, never a value.
    std::string flipped = sealed.substr(0, sealed.size() - 1);
    // Swaps one hex digit for another, so length and alphabet stay right and only the integrity
    // check can refuse it.
    flipped[40] = flipped[40] == '0' ? '1' : '0';
    VuxoString* other_key = vuxo_string_alloc();
    // The text is the right one but sealed for the "name" setting, so it must not open as
    // "secret".
    ASSERT_EQ(secret_seal_text("setting.name", "hunter2", other_key), SecretStatusOk);
    VuxoString* too_long = vuxo_string_alloc();
    // Sealed for the right setting, so it opens; its 16 characters and terminator then need 17
    // bytes, one more than the field has.
    ASSERT_EQ(secret_seal_text("setting.secret", "sixteen-chars-xx", too_long), SecretStatusOk);
    // The reasons separate the stages: a value that fails to open, one that opens but does not
    // fit, text that is not well-formed sealed hex, and JSON of the wrong shape.
    const struct {
        std::string value;
        const char* reason;
    } bad[] = {
        {"{\"sealed\":\"" + flipped + "\"}", "altered or not from this device"},
        {std::string("{\"sealed\":\"") + vuxo_string_get_cstr(other_key) + "\"}", "altered or not from this device"},
        {std::string("{\"sealed\":\"") + vuxo_string_get_cstr(too_long) + "\"}", "Buffer too small"},
        {"{\"sealed\":\"" + flipped.substr(1) + "\"}", "Not a sealed secret"},
        {"{\"sealed\":\"zz" + flipped.substr(2) + "\"}", "Not a sealed secret"},
        {"{\"sealed\":\"\"}", "Not a sealed secret"},
        {"{\"clear\":\"x\"}", "as string"},
        {"42", "as string"},
    };
    // Can be freed before the loop, since the table holds its own copies in std::string.
    vuxo_string_free(other_key);
    vuxo_string_free(too_long);
    for(const auto& b : bad) {
        SCOPED_TRACE(b.value);
        put(kPath, R"({"version":1,"values":{"secret":)" + b.value + "}}");
        // Starts with "hunter2" in the field, so a load that merely left the secret alone would be
        // caught.
        Record loaded = r;
        ASSERT_TRUE(load(loaded));
        EXPECT_STREQ(loaded.secret, "");
        EXPECT_TRUE(log.contains(b.reason)) << log.text();
        EXPECT_EQ(py("sorted(d[\"values\"][\"secret\"])", get(kPath)), "['sealed']\n");
    }
    // The capture began at the top of the test, so these two checks cover all the saves and loads
    // above.
    EXPECT_FALSE(log.contains("hunter2")) << log.text();
    EXPECT_FALSE(log.contains("sixteen-chars")) << log.text();
}

TEST_F(Settings, OversizedFileIsDamaged) {
    // The name alone is 65536 characters, the whole limit, so the keys and braces around it push
    // the document over.
    put(kPath, "{\"version\":1,\"values\":{\"name\":\"" + std::string(SETTING_PROVIDER_MAX_FILE_SIZE, 'x') + "\"}}");
    Record r{};
    ASSERT_TRUE(load(r));
    EXPECT_TRUE(same(r, defaults()));
}

TEST_F(Settings, WriteFailuresLogTheirCause) {
    const std::string open_failed = "Failed to open file for write: \"/ext/s.json\".";
    const std::string write_failed = "Failed to write file: \"/ext/s.json\".";
    struct Case {
        int32_t power_cut; // changing operations before the power goes; -1: none
        bool folder;       // a folder stands where the file goes
        const std::string& logged;
        const std::string& not_logged;
    };
    // The first number is how many changing operations still succeed. With 0 the opening fails;
    // with 1 it succeeds and the following write fails. Each case also checks that the other
    // message is absent.
    const Case cases[] = {
        {0, false, open_failed, write_failed}, // before the file is made
        {-1, true, open_failed, write_failed}, // the side file is written, the file itself cannot be
        {1, false, write_failed, open_failed}, // during the write
    };
    for(const auto& c : cases) {
        storage_double_init();
        // Putting a file below the path turns the path itself into a folder.
        if(c.folder) put(std::string(kPath) + "/inner", "x");
        LogCapture log;
        storage_double_set_power_cut(c.power_cut);
        EXPECT_FALSE(save(defaults()));
        storage_double_set_power_cut(-1);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_FALSE(log.contains(c.not_logged)) << log.text();
    }
}

// A power cut at every step of a save leaves a file that loads as the old or the new record.
TEST_F(Settings, InterruptedSaveLeavesOldOrNew) {
    Record old_r = defaults();
    old_r.level = 1;
    // Differs from the old record in two fields, so a mixture of both, such as level 9 with name
    // "dev", matches neither.
    Record new_r = defaults();
    new_r.level = 9;
    strcpy(new_r.name, "new");
    int cuts = 0;
    // Lets one more operation through each round until a save completes; 40 is only a ceiling to
    // end the loop.
    for(int32_t step = 0; step < 40; step++) {
        storage_double_init();
        ASSERT_TRUE(save(old_r));
        storage_double_set_power_cut(step);
        const bool saved = save(new_r);
        storage_double_set_power_cut(-1); // power back: reboot and load
        Record r{};
        ASSERT_TRUE(load(r)) << step;
        const bool is_old = same(r, old_r), is_new = same(r, new_r);
        EXPECT_TRUE(is_old || is_new) << "step " << step << ": level " << r.level << " name " << r.name;
        // The load put a whole main file back: a second load needs no side file.
        storage_double_put(std::string(std::string(kPath) + ".new").c_str(), "", 0);
        Record again{};
        ASSERT_TRUE(load(again));
        EXPECT_TRUE(same(again, r)) << step;
        // A save that reports success must be the one found after the reboot. After a reported
        // failure either record is acceptable.
        if(saved) {
            EXPECT_TRUE(is_new) << step;
        } else {
            cuts++;
        }
        if(saved) break;
    }
    // At least three rounds must have been interrupted, or the loop would have proved little.
    EXPECT_GT(cuts, 2);
}

TEST(SettingsDeathTest, BrokenDescriptorsHalt) {
    storage_double_init();
    Record r{};
    static const SettingProviderSetting no_iface{"x", nullptr, nullptr, 0, SettingProviderSettingTypeInt};
    // 9 equals SettingProviderSettingTypesCount, the first value beyond the action table.
    static const SettingProviderSetting bad_type{"x", &kLevel, nullptr, 0, 9};
    static const SettingProviderSetting no_name{nullptr, &kLevel, nullptr, 0, SettingProviderSettingTypeInt};
    // The default 50 lies outside 0 to 10. A default that fails its own check could never repair a
    // file, so it halts as a programming error instead of falling back.
    static const SettingProviderIntInterface bad_default{in_range, 50};
    static const SettingProviderSetting bad_def{"x", &bad_default, &kLevelRange, 0, SettingProviderSettingTypeInt};
    for(const auto* s : {&no_iface, &bad_type, &no_name, &bad_def}) {
        // The statement runs in a child process, so the halt does not end the test program and the
        // provider needs no freeing here. The message must match too: a crash of another kind does
        // not pass.
        EXPECT_DEATH(
            {
                SettingProvider* p = setting_provider_alloc(kPath, 1, nullptr, 0);
                setting_provider_load(p, s, &r);
            },
            "vuxo_check failed");
    }
    EXPECT_DEATH(setting_provider_alloc(kPath, 0, nullptr, 0), "vuxo_check failed");
}

} // namespace
