// TlsCrypto: the device's TLS key. It lives in the simulator's state (a P-256 key file made at
// provisioning, with the device and intermediate certificates in DER) and never crosses the
// link: the device asks for the certificates and has messages signed, ECDSA with SHA-256 over
// the message it sends (the whole TLS 1.3 CertificateVerify content, never a hash of it).
// Faults for tests: answers delayed, withheld, spoilt or of another status.
#include "channels.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace coproc {

namespace {

using sim_json::Object;

// A request has its type at 0, the key id at 4, the message at 8 and the message's length at 808,
// which makes 812 bytes. A response repeats the type at 0 and has the status at 1 and the data
// from 4; a certificate's length follows at 804, which makes 808.
constexpr size_t kRequestSize = 812, kResponseSize = 808;
constexpr size_t kMessageMax = 800, kCertificateMax = 800, kSignatureMax = 80;
constexpr uint8_t kGetCertificate = 0, kSignMessage = 1;
constexpr uint8_t kIntermediate = 0, kDevice = 1;
constexpr uint8_t kOk = 0, kInternal = 2;

Object error(const std::string& text) {
    return Object().set("ok", false).set("error", text);
}

// A file that can't be opened gives an empty string, not an error; answer() later refuses an empty
// certificate.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An absent key succeeds and leaves *out alone, so the caller's preset value stands. The range
// test is written negated so that NaN fails it too, and the floor comparison refuses fractions
// such as 2.5.
bool count_of(const Object& request, const char* key, unsigned max, unsigned* out, std::string* wrong) {
    if(!request.has(key)) return true;
    const double v = request.num(key);
    if(!(v >= 0 && v <= max) || v != std::floor(v)) {
        *wrong = std::string(key) + " must be 0 to " + std::to_string(max);
        return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

class TlsCryptoChannel : public ChannelHandler {
public:
    explicit TlsCryptoChannel(const TlsCryptoOptions& options) : dir_(options.dir) {}
    ~TlsCryptoChannel() override { EVP_PKEY_free(key_); }

    void on_receive(ChannelContext& link, std::span<const uint8_t> p) override {
        requests_++;
        if(p.size() != kRequestSize) {
            bad_++;
            return;
        }
        std::vector<uint8_t> r(kResponseSize, 0);
        r[0] = p[0];
        // The request is carried out in full before the faults below are applied, so a response
        // that is then dropped has still been counted and may have used up a `corrupt`.
        r[1] = answer(p, &r);
        // Serves one response only, and is used up even if that response is then dropped. Just the
        // status byte changes; data that answer() wrote stays in place.
        if(status_override_ >= 0) {
            r[1] = static_cast<uint8_t>(status_override_);
            status_override_ = -1;
        }
        // A dropped response returns before the delay is looked at, so it uses up none of the
        // counted delays.
        if(drop_ > 0) {
            drop_--;
            return;
        }
        uint32_t delay = 0;
        if(delays_ > 0) {
            delays_--;
            delay = delay_ms_;
        }
        if(delay == 0) {
            link.send(ChannelTlsCrypto, r);
            return;
        }
        // The response is copied into the callback because the local is gone by then. The link is
        // held by pointer and so must outlive the delay.
        ChannelContext* at = &link;
        link.after(delay, [at, r] { at->send(ChannelTlsCrypto, r); });
    }

    bool command(ChannelContext&, const std::string& cmd, const Object& request, Object* reply) override {
        if(cmd == "tls_crypto_fault") {
            *reply = fault(request);
            return true;
        }
        if(cmd == "tls_crypto_status") {
            *reply = Object().set("ok", true);
            status(reply);
            return true;
        }
        return false;
    }

    void status(Object* out) const override {
        Object s;
        s.set("requests", requests_).set("certificates", certificates_).set("signatures", signatures_);
        // Provisioned: the key file is there (it is read at the first request).
        const bool provisioned = !dir_.empty() && access((dir_ + "/tls_device_key.pem").c_str(), R_OK) == 0;
        s.set("bad", bad_).set("provisioned", provisioned).set("dir", dir_);
        out->set_raw("tls_crypto", s.dump());
    }

private:
    // The key and the certificates, read at the first request (provisioning may come later).
    bool load() {
        // Once the key is in memory the files are not read again, so replacing them has no effect
        // on this channel. After a failure key_ stays null and the next request tries again.
        if(key_) return true;
        if(dir_.empty()) return false;
        FILE* f = fopen((dir_ + "/tls_device_key.pem").c_str(), "r");
        if(!f) return false;
        key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        // A missing certificate doesn't make load() fail: signing works without it, and only a
        // request for that certificate is refused.
        certs_[kDevice] = read_file(dir_ + "/tls_device.der");
        certs_[kIntermediate] = read_file(dir_ + "/tls_intermediate.der");
        return key_ != nullptr;
    }

    uint8_t answer(std::span<const uint8_t> p, std::vector<uint8_t>* r) {
        const uint8_t type = p[0], key_id = p[4];
        // This check also keeps key_id within the two entries of certs_, which it indexes below.
        if(key_id > kDevice || !load()) return kInternal;
        if(type == kGetCertificate) {
            const std::string& der = certs_[key_id];
            if(der.empty() || der.size() > kCertificateMax) return kInternal;
            memcpy(r->data() + 4, der.data(), der.size());
            const uint32_t len = static_cast<uint32_t>(der.size());
            // The length goes behind the full 800-byte area, not behind the certificate's last
            // byte, in the host's byte order.
            memcpy(r->data() + 4 + kCertificateMax, &len, 4);
            certificates_++;
            return kOk;
        }
        if(type != kSignMessage || key_id != kDevice) return kInternal; // only the device's key signs
        uint32_t len;
        memcpy(&len, p.data() + 8 + kMessageMax, 4);
        // The length comes from the device and bounds what is read from p, so it must not exceed
        // the message area: 800 passes, 801 is refused.
        if(len == 0 || len > kMessageMax) return kInternal;
        uint8_t sig[128];
        // Goes in as the buffer's size and comes back as the signature's length. That length
        // varies with DER: at most 72 bytes for P-256, within the 80 allowed.
        size_t sig_len = sizeof sig;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestSign(md, sig, &sig_len, p.data() + 8, len) == 1 && sig_len <= kSignatureMax;
        EVP_MD_CTX_free(md);
        if(!ok) return kInternal;
        // Only a signature that was really made uses up a count; refused requests leave it for
        // later.
        if(corrupt_ > 0) {
            corrupt_--;
            sig[sig_len - 1] ^= 0x01; // still DER, no longer the key's signature
        }
        memcpy(r->data() + 4, sig, sig_len);
        const uint32_t out_len = static_cast<uint32_t>(sig_len);
        // The signature area is 80 bytes, so its length sits at 84, not at 804 as for a
        // certificate.
        memcpy(r->data() + 4 + kSignatureMax, &out_len, 4);
        signatures_++;
        return kOk;
    }

    Object fault(const Object& request) {
        std::string wrong;
        // The locals start from the current settings, so a key left out keeps its value. The
        // members are assigned only after all checks pass, so a refused request changes nothing.
        unsigned delay_ms = delay_ms_, delays = delays_, drop = drop_, corrupt = corrupt_, status = 0;
        if(!count_of(request, "delay_ms", 60000, &delay_ms, &wrong) ||
           !count_of(request, "count", 1000, &delays, &wrong) || !count_of(request, "drop", 1000, &drop, &wrong) ||
           !count_of(request, "corrupt", 1000, &corrupt, &wrong) ||
           !count_of(request, "status", 255, &status, &wrong)) {
            return error(wrong);
        }
        // A delay without a count applies to the next response.
        if(request.has("delay_ms") && !request.has("count")) delays = 1;
        delay_ms_ = delay_ms, delays_ = delays, drop_ = drop, corrupt_ = corrupt;
        // Tested for presence because the local's default of 0 is itself a valid status.
        if(request.has("status")) status_override_ = static_cast<int>(status);
        return Object().set("ok", true);
    }

    std::string dir_;
    EVP_PKEY* key_ = nullptr;
    std::string certs_[2];
    unsigned requests_ = 0, certificates_ = 0, signatures_ = 0, bad_ = 0;
    uint32_t delay_ms_ = 0;
    unsigned delays_ = 0, drop_ = 0, corrupt_ = 0;
    // -1 means no override, as 0 to 255 are all statuses a test may ask for.
    int status_override_ = -1;
};

} // namespace

std::unique_ptr<ChannelHandler> make_tls_crypto_channel(const TlsCryptoOptions& options) {
    return std::make_unique<TlsCryptoChannel>(options);
}

} // namespace coproc
