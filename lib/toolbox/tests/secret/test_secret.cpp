// The secret store on the booted hardware layer: round trips, tampering, a reboot (the device
// secret persists in the state directory's flash file) and two devices that cannot read each
// other's secrets. The last two run this program again as the device, on a state directory.
#include <gtest/gtest.h>
#include <toolbox/secret.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The buffer has exactly the size secret_sealed_size promises, so a success also shows that this
// size is enough and fully used.
std::vector<uint8_t> seal(const std::string& purpose, const std::string& text) {
    std::vector<uint8_t> out(secret_sealed_size(text.size()));
    size_t n = 0;
    EXPECT_EQ(secret_seal(purpose.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(),
                          out.size(), &n),
              SecretStatusOk);
    EXPECT_EQ(n, out.size());
    return out;
}

// The output starts as 0xAA, so that a buffer left alone differs from a wiped one. On failure
// every byte must be zero, including the one beyond the sealed size, and text keeps its old value.
SecretStatus open(const std::string& purpose, const std::vector<uint8_t>& sealed, std::string* text) {
    std::vector<uint8_t> out(sealed.size() + 1, 0xAA);
    size_t n = 0;
    const SecretStatus s = secret_open(purpose.c_str(), sealed.data(), sealed.size(), out.data(), out.size(), &n);
    if(s == SecretStatusOk) {
        text->assign(reinterpret_cast<const char*>(out.data()), n);
    } else {
        for(uint8_t b : out) EXPECT_EQ(b, 0) << "output not wiped";
    }
    return s;
}

TEST(Secret, RoundTrip) {
    // An ordinary text, an empty one and one of 1024 characters.
    for(const std::string& text : {std::string("correct horse battery"), std::string(), std::string(1024, 'x')}) {
        const auto a = seal("wifi.passphrase", text);
        const auto b = seal("wifi.passphrase", text);
        EXPECT_EQ(a.size(), text.size() + SECRET_OVERHEAD);
        EXPECT_EQ(a[0], SECRET_VERSION);
        EXPECT_NE(a, b) << "a fresh nonce each time";
        std::string back;
        ASSERT_EQ(open("wifi.passphrase", a, &back), SecretStatusOk);
        EXPECT_EQ(back, text);
        // An empty text has to be left out, because searching for an empty string always succeeds
        // at position 0.
        if(!text.empty()) {
            const std::string sealed(a.begin(), a.end());
            EXPECT_EQ(sealed.find(text.substr(0, 8)), std::string::npos) << "stored in clear";
        }
    }
}

TEST(Secret, TamperedOrMisusedIsRefused) {
    const auto good = seal("mqtt.token", "token-1234567890");
    // Index of the first ciphertext byte: the version byte and the nonce come before it, and the
    // tag closes the sealed data.
    const size_t body = 1 + SECRET_NONCE_SIZE;
    const struct {
        const char* what;
        size_t at;
        SecretStatus expected;
    } flips[] = {
        {"version", 0, SecretStatusErrorFormat},
        {"nonce", 1, SecretStatusErrorTampered},
        {"nonce end", body - 1, SecretStatusErrorTampered},
        {"ciphertext", body + 3, SecretStatusErrorTampered},
        {"tag", good.size() - 1, SecretStatusErrorTampered},
    };
    std::string text;
    for(const auto& f : flips) {
        auto bad = good;
        // One flipped bit in a fresh copy, so each case tests a single change.
        bad[f.at] ^= 0x01;
        EXPECT_EQ(open("mqtt.token", bad, &text), f.expected) << f.what;
    }
    EXPECT_EQ(open("wifi.passphrase", good, &text), SecretStatusErrorTampered) << "other purpose";
    // One byte less than the overhead cannot hold even an empty secret, so the format is refused.
    // The case after it loses only its last byte, still has a possible length and has to fail as
    // tampered.
    EXPECT_EQ(open("mqtt.token", std::vector<uint8_t>(good.begin(), good.begin() + SECRET_OVERHEAD - 1), &text),
              SecretStatusErrorFormat);
    auto shorter = good;
    shorter.pop_back();
    EXPECT_EQ(open("mqtt.token", shorter, &text), SecretStatusErrorTampered);

    uint8_t out[8];
    size_t n = 0;
    // The sealed data is intact, but its text has 16 characters and out only 8.
    EXPECT_EQ(secret_open("mqtt.token", good.data(), good.size(), out, sizeof out, &n), SecretStatusErrorSpace);
    EXPECT_EQ(secret_seal("", out, 1, out, sizeof out, &n), SecretStatusErrorParameter);
    EXPECT_EQ(secret_seal(nullptr, out, 1, out, sizeof out, &n), SecretStatusErrorParameter);
    // The output buffer is sized for the oversized input, so the limit on the text is the only
    // reason left to refuse it.
    std::vector<uint8_t> big(SECRET_MAX_SIZE + 1), big_out(secret_sealed_size(big.size()));
    EXPECT_EQ(secret_seal("x", big.data(), big.size(), big_out.data(), big_out.size(), &n), SecretStatusErrorParameter);
    EXPECT_EQ(secret_seal("x", out, 1, out, sizeof out, &n), SecretStatusErrorSpace);
    EXPECT_STREQ(secret_status_get_text(SecretStatusErrorTampered),
                 "Sealed secret rejected: altered or not from this device");
}

// ---- As a device on a state directory (the child runs) ----

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for(uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The child's side of the reboot test. Without both environment variables it is skipped, as in a
// normal run of the program. In seal mode it writes the sealed text to the file; otherwise it
// opens that file and prints a RESULT line for the parent to search.
TEST(SecretDevice, Run) {
    const char* mode = getenv("TAZU_SECRET_MODE");
    const char* file = getenv("TAZU_SECRET_FILE");
    if(!mode || !file) GTEST_SKIP() << "run by the reboot tests";
    if(std::string(mode) == "seal") {
        std::ofstream(file) << hex(seal("test.secret", "device secret survives"));
    } else {
        std::ifstream in(file);
        std::string h;
        in >> h;
        std::string text;
        const SecretStatus s = open("test.secret", unhex(h), &text);
        printf("RESULT %d %s\n", static_cast<int>(s), text.c_str());
    }
}

std::string run_device(const std::string& state, const std::string& mode, const std::string& file) {
    // Uses the parent's process id because /proc/self would name the shell that popen starts, or a
    // program run by it, instead of this test.
    const std::string cmd = "TAZU_STATE_DIR=" + state + " TAZU_SECRET_MODE=" + mode + " TAZU_SECRET_FILE=" + file +
        " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=SecretDevice.Run 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while(p && fgets(buf, sizeof buf, p)) out += buf;
    if(p) pclose(p);
    return out;
}

TEST(Secret, SurvivesARebootAndStaysOnItsDevice) {
#if defined(TAZU_SANITIZE)
    // The card model's state-directory loading overflows a 32-bit offset under UBSan.
    GTEST_SKIP() << "needs a state directory, which the card model cannot load under the sanitizers";
#endif
    // Arrays, not pointers to literals, because mkdtemp writes the chosen name over the X
    // characters.
    char a[] = "/tmp/tazu-secret-a-XXXXXX", b[] = "/tmp/tazu-secret-b-XXXXXX";
    ASSERT_TRUE(mkdtemp(a) && mkdtemp(b));
    const std::string file = std::string(a) + "/sealed.hex";
    run_device(a, "seal", file);
    std::ifstream flash(std::string(a) + "/flash.bin", std::ios::binary);
    EXPECT_TRUE(flash.good()) << "the device secret's page is kept in the state directory";

    // A new process on the same directory plays the reboot: only what the first run stored there
    // can make the secret readable.
    const std::string same = run_device(a, "open", file);
    EXPECT_NE(same.find("RESULT 0 device secret survives"), std::string::npos) << same;
    // The same sealed file under the second directory, which has a device secret of its own, so it
    // must be rejected as tampered.
    const std::string other = run_device(b, "open", file);
    // The space after the number keeps a status from matching a longer one that begins with the
    // same digits.
    EXPECT_NE(other.find("RESULT " + std::to_string(SecretStatusErrorTampered) + " "), std::string::npos) << other;
    EXPECT_EQ(other.find("device secret survives"), std::string::npos);
    // Still reached when an EXPECT above fails, since those do not leave the test.
    std::system((std::string("rm -rf ") + a + " " + b).c_str());
}

} // namespace
