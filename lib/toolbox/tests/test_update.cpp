// Update manifests: every check, signatures made by openssl with the test key, the pointer file.
#include "toolbox_test.h"

#include <toolbox/crc32_calc.h>
#include <toolbox/hex.h>
#include <toolbox/update_config.h>
#include <version/version.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <board/test.h>

#include <algorithm>

using namespace toolbox_test;

namespace {

const std::string kTools = TAZU_SOURCE_DIR "/tools";

// Trims trailing newlines and spaces from the key file's hex text, then decodes it into a buffer
// of UPDATE_SIGNATURE_PUBLIC_KEY_SIZE bytes. A decoding failure is recorded by EXPECT_TRUE but
// does not stop the caller.
std::vector<uint8_t> test_public_key() {
    std::string hex = read_host(kTools + "/keys/update_test_key.pub.hex");
    while(!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    std::vector<uint8_t> key(UPDATE_SIGNATURE_PUBLIC_KEY_SIZE);
    EXPECT_TRUE(hex_string_to_bytes(hex.c_str(), key.data(), key.size()));
    return key;
}

// ECDSA P-256 verification by openssl over the raw digest, with the key the firmware hands over.
bool openssl_verify(const uint8_t key[65], const uint8_t digest[32], const uint8_t* sig, size_t len, void* ctx) {
    // ctx is the address of the fixture's dir_, so the verifier must not be called once that
    // string is gone. TearDown uninstalls it for that reason.
    const std::string& dir = *static_cast<std::string*>(ctx);
    // Placed in front of the raw 65-byte key so that openssl can read the file with -keyform DER:
    // 26 + 65 = 91 bytes.
    static const uint8_t spki_prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                          0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    write_host(dir + "/pub.der",
               std::string(reinterpret_cast<const char*>(spki_prefix), sizeof(spki_prefix)) +
                   std::string(reinterpret_cast<const char*>(key), 65));
    // The lengths are passed explicitly because digest and signature are binary and may contain
    // zero bytes, where a C string would end.
    write_host(dir + "/digest", std::string(reinterpret_cast<const char*>(digest), 32));
    write_host(dir + "/sig", std::string(reinterpret_cast<const char*>(sig), len));
    // pkeyutl gets the 32 bytes as the finished digest and does not hash them again. run() returns
    // only the text of stdout, not the exit status, so stderr is merged in and the verdict is
    // taken from openssl's message.
    const std::string out = run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir + "/pub.der -in " + dir +
                                "/digest -sigfile " + dir + "/sig 2>&1");
    return out.find("Signature Verified Successfully") != std::string::npos;
}

// Gives each test a storage double, a host directory and an installed verifier. A test usually
// builds JSON with manifest(), has bundle() sign it on the host and copy it into the double, and
// then checks what load() returns.
class Update : public ::testing::Test {
protected:
    void SetUp() override {
        storage_double_init();
        storage_ = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
        dir_ = temp_dir();
        // The verifier is installed globally rather than per config, so it stays in force for each
        // config that load() creates until somebody replaces it.
        update_signature_set_verifier(openssl_verify, &dir_);
        stage_ = "stage image \x01\x02\x03";
        dfu_ = std::string(5000, 'f');
    }
    void TearDown() override {
        update_signature_set_verifier(nullptr, nullptr);
        // Counts files still open in the double, so a load that returns early without closing its
        // file fails the test even when its result was right.
        EXPECT_EQ(storage_double_open_count(), 0u);
        vuxo_record_close(RECORD_STORAGE);
        run("rm -rf " + dir_);
    }
    // Starts from 0 over the stage image. manifest() writes the value as a decimal number, so it
    // follows stage_ if a test changes the image first.
    uint32_t stage_crc() const { return crc32_calc_buffer(0, stage_.data(), stage_.size()); }
    // extra is spliced in behind the regular members, so it must begin with a comma. Repeating a
    // member there overrides the first one: the tests expect `, "target": 22` to win over the 21
    // written before it.
    std::string manifest(const std::string& extra = "", bool with_stage = true) const {
        std::string m = "{\"version\": 1, \"target\": 21, \"updater_stage_crc32\": " + std::to_string(stage_crc()) +
            ", \"updater_dfu\": \"dfu.bin\", \"update_name\": \"r1\"";
        if(with_stage) m += ", \"updater_stage\": \"stage.bin\"";
        return m + extra + "}";
    }
    // Writes the bundle into the double, signed unless asked otherwise.
    void bundle(const std::string& json, bool sign = true, const std::string& key = "") {
        // The images are written beside the manifest before it is signed. manifest() itself holds
        // no checksum of the DFU image, so detecting a changed DFU depends on what the signing
        // step adds.
        write_host(dir_ + "/update.json", json);
        write_host(dir_ + "/stage.bin", stage_);
        write_host(dir_ + "/dfu.bin", dfu_);
        // With an empty key the command merely ends in a space, so the script receives the
        // manifest path alone and uses its own default key.
        if(sign) run(TAZU_PYTHON " " + kTools + "/sign_manifest.py " + dir_ + "/update.json " + key);
        // Signing changes update.json in place, so the manifest is read back from the host.
        // Putting json here instead would store the unsigned text.
        put("/ext/update/staging/update.json", read_host(dir_ + "/update.json"));
        put("/ext/update/staging/stage.bin", stage_);
        put("/ext/update/staging/dfu.bin", dfu_);
    }
    // Runs one complete load with a fresh config, so no setting carries over between calls. The
    // device target is fixed at 21 to match manifest().
    UpdateConfigValidation load(bool developer = false, bool with_key = true) {
        UpdateConfig* c = update_config_alloc();
        update_config_set_device_target(c, 21);
        // Leaving the setter out would not mean "no key", because a config then falls back to the
        // build's key. The key has to be cleared explicitly.
        if(with_key)
            update_config_set_public_key(c, test_public_key().data());
        else
            update_config_clear_public_key(c);
        update_config_set_developer_mode(c, developer);
        const UpdateConfigValidation v = update_config_load(c, "/ext/update/staging/update.json");
        if(v == UpdateConfigValidationOK) {
            // Copied into a std::string before the config that owns the manifest is freed. After a
            // failed load stage_path_ keeps its earlier value.
            stage_path_ = updater_manifest_get_path(update_config_get_manifest(c), UpdateManifestPathStage);
        }
        update_config_free(c);
        return v;
    }
    Storage* storage_ = nullptr;
    std::string dir_, stage_, dfu_, stage_path_;
};

TEST_F(Update, SignedBundlePasses) {
    bundle(manifest());
    EXPECT_EQ(load(), UpdateConfigValidationOK);
    // The manifest names just "stage.bin"; the path that comes back is resolved against the
    // directory the manifest was loaded from.
    EXPECT_EQ(stage_path_, "/ext/update/staging/stage.bin");
}

// Each case breaks the manifest in one place and expects the matching code. The cases also pin the
// order of the checks: a manifest that is unsigned and malformed must be reported as malformed,
// not as badly signed.
TEST_F(Update, ChecksRejectInOrder) {
    struct Case {
        const char* what;
        std::string json;
        bool sign;
        UpdateConfigValidation expected;
    };
    const std::string crc = std::to_string(stage_crc());
    // 277 is 256 + 21, so a target narrowed to one byte before the comparison would wrongly match
    // 21. The "target missing" case also lacks the stage CRC, which shows that the target is
    // checked first. In "stage file missing" the member is inserted at index 1, right after the
    // opening brace, and therefore needs a trailing comma instead of a leading one.
    const Case cases[] = {
        {"version 2", manifest(", \"version\": 2"), true, UpdateConfigValidationOutdatedManifestVersion},
        {"target 277 (21 in its low byte)", manifest(", \"target\": 277"), true, UpdateConfigValidationTargetMismatch},
        {"target 22", manifest(", \"target\": 22"), true, UpdateConfigValidationTargetMismatch},
        {"target missing", "{\"version\": 1, \"updater_stage\": \"stage.bin\"}", true,
         UpdateConfigValidationTargetMismatch},
        {"no stage", manifest("", false), true, UpdateConfigValidationStageMissing},
        {"stage file missing", manifest("", false).insert(1, "\"updater_stage\": \"nothere.bin\", "), true,
         UpdateConfigValidationStageMissing},
        {"crc mismatch", manifest(", \"updater_stage_crc32\": 1"), true, UpdateConfigValidationStageIntegrityError},
        {"unsigned", manifest(), false, UpdateConfigValidationSignatureInvalid},
        {"not json", "{\"version\": 1,", false, UpdateConfigValidationManifestInvalid},
        {"too large", manifest(", \"pad\": \"" + std::string(2100, 'p') + "\""), false,
         UpdateConfigValidationManifestInvalid},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage_double_init();
        bundle(c.json, c.sign);
        // Created after bundle() so that it sees only the messages of the load that follows.
        LogCapture log;
        EXPECT_EQ(load(), c.expected);
        // Both missing-stage cases must be rejected before a checksum is attempted. A log line
        // mentioning CRC would mean that the load had gone on to the integrity check.
        if(c.expected == UpdateConfigValidationStageMissing) {
            EXPECT_FALSE(log.contains("CRC"));
        }
    }
}

TEST_F(Update, TamperingIsDetected) {
    // A member changed after signing.
    bundle(manifest());
    // Starts from the signed text, so the signature member is still there and the JSON still
    // parses. Only the signed content differs, which leaves the signature check as the one that
    // must fail.
    std::string json = read_host(dir_ + "/update.json");
    json.replace(json.find("\"r1\""), 4, "\"r2\"");
    put("/ext/update/staging/update.json", json);
    EXPECT_EQ(load(), UpdateConfigValidationSignatureInvalid);
    // An image changed after signing.
    bundle(manifest());
    // Replaces only the copy in the double, after signing: 5001 bytes instead of 5000. The
    // manifest and its signature are intact, so the failure has to come from the image check.
    put("/ext/update/staging/dfu.bin", dfu_ + "x");
    EXPECT_EQ(load(), UpdateConfigValidationStageIntegrityError);
    // Signed with another key.
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + dir_ + "/other.pem 2>/dev/null");
    // The signature is well formed and covers the right content, but load() still configures the
    // test public key, which does not belong to other.pem.
    bundle(manifest(), true, dir_ + "/other.pem");
    EXPECT_EQ(load(), UpdateConfigValidationSignatureInvalid);
    // No key configured, or no verifier installed.
    bundle(manifest());
    EXPECT_EQ(load(false, false), UpdateConfigValidationSignatureInvalid);
    // The bundle is still the correctly signed one, so the absent verifier alone must lead to a
    // refusal and not to the check being skipped.
    update_signature_set_verifier(nullptr, nullptr);
    EXPECT_EQ(load(), UpdateConfigValidationSignatureInvalid);
}

TEST_F(Update, DeveloperModeTakesUnsignedBundles) {
    // Developer mode excuses only the absence of a signature. The same bundle is refused by
    // ChecksRejectInOrder, where the mode is off.
    bundle(manifest(), false);
    EXPECT_EQ(load(true), UpdateConfigValidationOK);
    // A signature that is present must still hold.
    bundle(manifest());
    std::string json = read_host(dir_ + "/update.json");
    json.replace(json.find("\"r1\""), 4, "\"r3\"");
    put("/ext/update/staging/update.json", json);
    EXPECT_EQ(load(true), UpdateConfigValidationSignatureInvalid);
}

TEST_F(Update, MissingManifestAndTexts) {
    // Nothing has been put into the double yet, so the manifest path itself does not resolve. This
    // must be told apart from a manifest that exists but does not parse.
    EXPECT_EQ(load(), UpdateConfigValidationManifestPathInvalid);
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationTargetMismatch), "Target mismatch");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationSignatureInvalid), "Signature invalid");
    // The cast makes a value with no text of its own, to reach the fallback string.
    EXPECT_STREQ(update_config_validation_get_error_str(static_cast<UpdateConfigValidation>(12)), "Unknown error code");
    UpdateManifest* m = updater_manifest_alloc();
    // The text is 31 characters long and is valid JSON, so parsing succeeds although both members
    // have unsuitable values. The version 1.5 is then read as 0, not truncated to 1.
    ASSERT_TRUE(updater_manifest_init_from_memory(m, "{\"target\": \"x\", \"version\": 1.5}", 31));
    EXPECT_EQ(updater_manifest_get_version(m), 0u);
    // An index outside the known paths gives a null pointer, whereas a known path that the
    // manifest leaves out gives an empty string. Callers have to tell the two apart.
    EXPECT_EQ(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(5)), nullptr);
    EXPECT_STREQ(updater_manifest_get_path(m, UpdateManifestPathDfu), "");
    // Valid JSON is not enough: the top level must be an object.
    EXPECT_FALSE(updater_manifest_init_from_memory(m, "[1]", 3));
    updater_manifest_free(m);
}

// OTP with only the production block, for hardware target `target`; -1: nothing provisioned.
void load_identity(int target) {
    std::vector<uint8_t> otp(512, 0xFF);
    if(target >= 0) {
        const uint8_t header[4] = {0x13, 0x37, 1, 1};
        std::copy(header, header + 4, otp.begin());
        // Stored in a single byte, so target has to lie between 0 and 255.
        otp[23] = static_cast<uint8_t>(target);
    }
    board_test::otp_load(otp);
    // Has to follow otp_load, because it is what makes the version code take up the new contents.
    vuxo_hal_version_init();
}

// Without a setter the device target is the identity blocks' hardware target, the build's only
// on a device without them.
TEST_F(Update, DefaultTargetIsTheIdentityBlocks) {
    const int build = version_get_target(nullptr);
    // Guarantees a target that differs from the build's: 8 when the build is for 7, otherwise 7.
    const int other = build == 7 ? 8 : 7;
    const struct {
        const char* what;
        int identity_target;
        int manifest_target;
        UpdateConfigValidation expected;
    } cases[] = {
        {"the identity block's target", other, other, UpdateConfigValidationOK},
        {"the build's target on a device with another", other, build, UpdateConfigValidationTargetMismatch},
        {"no identity block: the build's target", -1, build, UpdateConfigValidationOK},
        {"no identity block: another target", -1, other, UpdateConfigValidationTargetMismatch},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_identity(c.identity_target);
        storage_double_init();
        // The appended member overrides the 21 that manifest() writes first.
        bundle(manifest(", \"target\": " + std::to_string(c.manifest_target)));
        // load() cannot be used here because it sets the device target, which would hide the
        // default being tested. The identity is already loaded when the config is allocated.
        UpdateConfig* config = update_config_alloc();
        update_config_set_public_key(config, test_public_key().data());
        EXPECT_EQ(update_config_load(config, "/ext/update/staging/update.json"), c.expected);
        update_config_free(config);
    }
    // The identity is global state and outlives the fixture, so it is put back to the
    // unprovisioned form for later tests.
    load_identity(-1);
}

TEST_F(Update, PointerFile) {
    bundle(manifest());
    ASSERT_TRUE(update_config_write_pointer_file(storage_, "/ext/update/staging/update.json"));
    EXPECT_EQ(get(UPDATE_POINTER_FILE_PATH), "/ext/update/staging/update.json");
    // No leftover under the ".new" name may remain after a successful write.
    EXPECT_EQ(get(std::string(UPDATE_POINTER_FILE_PATH) + ".new"), "<missing>");
    // A manifest that does not exist is refused, and the pointer written before must survive the
    // refusal.
    EXPECT_FALSE(update_config_write_pointer_file(storage_, "/ext/update/none.json"));
    EXPECT_EQ(get(UPDATE_POINTER_FILE_PATH), "/ext/update/staging/update.json");
    // 5 + 251 = 256 characters. The file is created in the double so that the refusal is due to
    // the length and not to a missing manifest.
    const std::string long_path = "/ext/" + std::string(251, 'l');
    put(long_path, "{}");
    EXPECT_FALSE(update_config_write_pointer_file(storage_, long_path.c_str()));
    EXPECT_EQ(get(UPDATE_POINTER_FILE_PATH), "/ext/update/staging/update.json");
}

} // namespace

namespace {

// The firmware's own verifier (Mbed TLS) on manifests signed by tools/sign_manifest.py.
class UpdateOnMbedTls : public Update {
protected:
    // The base SetUp installs the openssl verifier, so the replacement must come after it. The
    // inherited TearDown removes whichever one is installed.
    void SetUp() override {
        Update::SetUp();
        update_signature_set_verifier(update_signature_mbedtls_verify, nullptr);
    }
};

TEST_F(UpdateOnMbedTls, AcceptsTheSignerAndRefusesTampering) {
    bundle(manifest());
    EXPECT_EQ(load(), UpdateConfigValidationOK);

    // One byte of the signature flipped.
    std::string json = read_host(dir_ + "/update.json");
    // The opening text `"signature": "` is 14 characters long, so offset 20 lands on the seventh
    // character of the value.
    const size_t at = json.find("\"signature\": \"") + 20;
    // Guarantees a change whatever the character was: '0' becomes '1' and everything else becomes
    // '0'.
    json[at] = json[at] == '0' ? '1' : '0';
    put("/ext/update/staging/update.json", json);
    EXPECT_EQ(load(), UpdateConfigValidationSignatureInvalid);

    run("openssl ecparam -name prime256v1 -genkey -noout -out " + dir_ + "/other.pem 2>/dev/null");
    bundle(manifest(), true, dir_ + "/other.pem");
    EXPECT_EQ(load(), UpdateConfigValidationSignatureInvalid);

    bundle(manifest(), false);
    // The same unsigned bundle is loaded twice, so the developer flag is the only difference
    // between refusal and acceptance.
    EXPECT_EQ(load(), UpdateConfigValidationSignatureInvalid);
    EXPECT_EQ(load(true), UpdateConfigValidationOK);
}

// Without any setter: the build's key, and developer mode off (the boot flag is clear here).
TEST_F(UpdateOnMbedTls, BuildKeyAndBootFlagAreTheDefaults) {
    for(const bool sign : {true, false}) {
        bundle(manifest(), sign);
        // Neither the key nor developer mode is set. The signed round passing shows that the
        // build's key matches the signing script's default key; the unsigned round failing shows
        // that developer mode is off.
        UpdateConfig* c = update_config_alloc();
        update_config_set_device_target(c, 21);
        EXPECT_EQ(update_config_load(c, "/ext/update/staging/update.json"),
                  sign ? UpdateConfigValidationOK : UpdateConfigValidationSignatureInvalid);
        update_config_free(c);
    }
}

TEST_F(UpdateOnMbedTls, VerifierRefusesBadInput) {
    const auto key = test_public_key();
    const uint8_t digest[32] = {1};
    const uint8_t garbage[8] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    EXPECT_FALSE(update_signature_mbedtls_verify(key.data(), digest, garbage, sizeof garbage, nullptr));
    // An empty signature must be refused like a malformed one.
    EXPECT_FALSE(update_signature_mbedtls_verify(key.data(), digest, garbage, 0, nullptr));
    std::vector<uint8_t> not_a_point(key);
    // XOR with a non-zero mask always changes the byte, while the first byte of the key stays as
    // it was.
    not_a_point[10] ^= 0x55;
    EXPECT_FALSE(update_signature_mbedtls_verify(not_a_point.data(), digest, garbage, sizeof garbage, nullptr));
}

// A fresh program has the Mbed TLS verifier installed before anyone sets one.
bool default_verifier_accepts_a_signature() {
    const auto key = test_public_key();
    const std::string dir = temp_dir();
    const std::string digest(32, '\x5a');
    write_host(dir + "/digest", digest);
    // pkeyutl signs the 32 bytes as they are, which matches update_signature_verify taking a
    // finished digest.
    run("openssl pkeyutl -sign -inkey " + kTools + "/keys/update_test_key.pem -in " + dir + "/digest -out " + dir +
        "/sig");
    const std::string sig = read_host(dir + "/sig");
    // The signature is already in memory, so the directory can go before the verification.
    run("rm -rf " + dir);
    return update_signature_verify(key.data(), reinterpret_cast<const uint8_t*>(digest.data()),
                                   reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
}

TEST(UpdateSignature, MbedTlsVerifierIsInstalledByDefault) {
    // EXPECT_EXIT evaluates the statement in a child process. The boolean becomes the exit code,
    // _Exit ends the child without running exit handlers or static destructors, and the empty
    // pattern accepts whatever it prints.
    EXPECT_EXIT(std::_Exit(default_verifier_accepts_a_signature() ? 0 : 1), testing::ExitedWithCode(0), "");
}

} // namespace
