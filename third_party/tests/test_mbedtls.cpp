// Mbed TLS on the firmware: the hardware random source behind PSA, digests, AES-GCM and ECDSA
// P-256 verification of a signature made by openssl at test time.
#include "third_party_test.h"

#include <mbedtls/gcm.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <psa/crypto.h>
#include <tazu/mbedtls_glue.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Compares the library with answers made elsewhere: known digests and ciphertexts kept as hex
// text, and a signature that the openssl tool makes during the run. from_hex turns that text into
// bytes, two digits at a time, and ignores an odd last digit; read_file brings in what openssl
// wrote. The fixture starts PSA before each test, as the random and hash calls depend on it.
// Checks that must succeed are followed by damaged input that must be refused.
std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MbedTls : public testing::Test {
protected:
    // PSA allows repeated initialisation, so doing it for each test is no problem.
    void SetUp() override { ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS); }
};

TEST_F(MbedTls, RandomComesFromTheHardwareGenerator) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(psa_generate_random(a, sizeof a), PSA_SUCCESS);
    ASSERT_EQ(psa_generate_random(b, sizeof b), PSA_SUCCESS);
    // 32 random bytes repeat, or come out all zero, with a chance of 1 in 2^256, so either result
    // means that the generator did not fill the buffer.
    EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(b, b + 32));
    EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(32, 0));
    uint8_t c[5] = {};
    // Follows Mbed TLS's callback convention, where 0 is success. Five bytes are not a whole
    // number of 32-bit words.
    EXPECT_EQ(tazu_mbedtls_rng(nullptr, c, sizeof c), 0);
}

TEST_F(MbedTls, Sha256KnownVectors) {
    const struct {
        std::string message;
        std::string digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Each message goes through the direct call and through PSA, and both must give the same
    // digest.
    for(const auto& c : cases) {
        uint8_t legacy[32];
        // The last argument, 0, selects SHA-256; 1 would select SHA-224.
        ASSERT_EQ(mbedtls_sha256(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(), legacy, 0), 0);
        EXPECT_EQ(std::vector<uint8_t>(legacy, legacy + 32), from_hex(c.digest)) << c.message;
        uint8_t psa[32];
        size_t length = 0;
        ASSERT_EQ(psa_hash_compute(PSA_ALG_SHA_256, reinterpret_cast<const uint8_t*>(c.message.data()),
                                   c.message.size(), psa, sizeof psa, &length),
                  PSA_SUCCESS);
        // Built from the length PSA reported, so a wrong length fails the compare as well.
        EXPECT_EQ(std::vector<uint8_t>(psa, psa + length), from_hex(c.digest)) << c.message;
    }
}

// The GCM paper's test cases 13 to 15 (AES-256).
TEST_F(MbedTls, Aes256GcmKnownAnswers) {
    // All fields are hex: 64 digits make the 32 key bytes that setkey takes as 256 bits, and 24
    // digits make a 12-byte IV.
    const struct {
        std::string key, iv, plain, cipher, tag;
    } cases[] = {
        {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
         "b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
         "c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for(const auto& c : cases) {
        const auto key = from_hex(c.key), iv = from_hex(c.iv), plain = from_hex(c.plain);
        // The extra byte keeps data() a real pointer when there is no plaintext; the resize below
        // removes it before the compare.
        std::vector<uint8_t> out(plain.size() + 1);
        uint8_t tag[16];
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 256), 0);
        ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), iv.size(), nullptr, 0,
                                            plain.data(), out.data(), sizeof tag, tag),
                  0);
        out.resize(plain.size());
        EXPECT_EQ(out, from_hex(c.cipher));
        EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), from_hex(c.tag));
        std::vector<uint8_t> back(plain.size() + 1);
        // Decrypts the library's own output with its own tag, without additional data as in the
        // encryption.
        EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, out.size(), iv.data(), iv.size(), nullptr, 0, tag, sizeof tag,
                                           out.data(), back.data()),
                  0);
        back.resize(plain.size());
        EXPECT_EQ(back, plain);
        // One changed bit in the tag must be enough for the decryption to be refused.
        tag[0] ^= 1;
        EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, out.size(), iv.data(), iv.size(), nullptr, 0, tag, sizeof tag,
                                           out.data(), back.data()),
                  MBEDTLS_ERR_GCM_AUTH_FAILED);
        mbedtls_gcm_free(&gcm);
    }
}

TEST_F(MbedTls, EcdsaP256VerifiesAnOpensslSignature) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/tazu-ecdsa-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    { std::ofstream(dir + "/message") << "update manifest body"; }
    // The steps are chained with &&, so the first failure becomes the script's exit status. The
    // key is new in each run, and the public half is written as DER, which needs no terminating
    // zero when parsed from a buffer.
    const std::string script = "cd " + dir +
        " && openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>/dev/null"
        " && openssl ec -in key.pem -pubout -outform DER -out pub.der 2>/dev/null"
        " && openssl dgst -sha256 -sign key.pem -out sig.der message";
    ASSERT_EQ(std::system(script.c_str()), 0);
    const auto message = read_file(dir + "/message");
    const auto pub = read_file(dir + "/pub.der");
    auto signature = read_file(dir + "/sig.der");
    // Everything needed is in memory now, so the folder with the private key goes before the
    // checks start.
    std::system(("rm -rf " + dir).c_str());

    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_pk_parse_public_key(&pk, pub.data(), pub.size()), 0);
    EXPECT_TRUE(mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECDSA));
    uint8_t hash[32];
    // mbedtls_pk_verify takes the digest, while openssl hashed the message by itself.
    ASSERT_EQ(mbedtls_sha256(message.data(), message.size(), hash, 0), 0);
    EXPECT_EQ(mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), signature.size()), 0);
    hash[5] ^= 0x40;
    EXPECT_NE(mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), signature.size()), 0);
    // Undoes the change to the hash, so the next refusal can come only from the signature.
    hash[5] ^= 0x40;
    // A DER signature ends with its second integer, so this alters a number and leaves the
    // structure readable. With 71 bytes, index 68 changes.
    signature[signature.size() - 3] ^= 0x01;
    EXPECT_NE(mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), signature.size()), 0);
    mbedtls_pk_free(&pk);
}

} // namespace
