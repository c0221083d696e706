// The device information tree: firmware, USB, hardware and the four identity blocks.
#include <vuxo_hal/vuxo_hal_info.h>

#include <toolbox/hex.h>
#include <version/version.h>
#include <vuxo/core/check.h>
#include <vuxo/core/string.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <initializer_list>

namespace {

// One pair: the key's parts joined by the separator into `key`, `value` as it stands.
struct InfoWriter {
    // Called once per pair. Both strings it receives live in buffers that the next pair
    // overwrites, so a receiver that keeps them must copy them.
    VuxoHalInfoOutput out;
    char sep;
    void* context;
    // This and `value` are allocated and freed by vuxo_hal_info_get(); the writer only reuses
    // them.
    VuxoString* key;
    VuxoString* value;

    // Builds the key and hands the pair over, so `value` must be filled before the call. With '_'
    // the parts u5, otp1, model give "u5_otp1_model"; the separator goes only between parts.
    void emit(std::initializer_list<const char*> parts, bool last = false) {
        vuxo_string_reset(key);
        bool first = true;
        for(const char* part : parts) {
            if(!first) vuxo_string_push_back(key, sep);
            vuxo_string_cat_str(key, part);
            first = false;
        }
        out(vuxo_string_get_cstr(key), vuxo_string_get_cstr(value), last, context);
    }
    void text(std::initializer_list<const char*> parts, const char* text, bool last = false) {
        vuxo_string_set_str(value, text);
        emit(parts, last);
    }
    // Cannot mark the final pair, and neither can number() or time(); only text(), hex() and
    // emit() take `last`.
    void boolean(std::initializer_list<const char*> parts, bool on) { text(parts, on ? "true" : "false"); }
    void number(std::initializer_list<const char*> parts, int n) {
        vuxo_string_printf(value, "%d", n);
        emit(parts);
    }
    // Prints unsigned, because number() would show a time stamp above 2147483647 as negative.
    void time(std::initializer_list<const char*> parts, uint32_t seconds) {
        vuxo_string_printf(value, "%lu", static_cast<unsigned long>(seconds));
        emit(parts);
    }
    // A null pointer is written as the word "null", so the key still appears when its data is
    // absent.
    void hex(std::initializer_list<const char*> parts, const uint8_t* bytes, size_t size, bool last = false) {
        if(bytes)
            hex_bytes_to_string(bytes, size, value);
        else
            vuxo_string_set_str(value, "null");
        emit(parts, last);
    }
};

} // namespace

// Both pointers are required. The result is 0.0, which also goes into the tree below.
void vuxo_hal_info_get_api_version(uint8_t* major, uint8_t* minor) {
    vuxo_check(major && minor);
    *major = 0;
    *minor = 0;
}

// Sends the whole tree to `out` in a fixed order, synchronously, and marks the last pair. Keys are
// the same for every separator except the commit hash and branch name.
void vuxo_hal_info_get(VuxoHalInfoOutput out, char sep, void* context) {
    vuxo_check(out);
    const Version* v = version_get();
    // Without version data nothing is sent, so a receiver waiting for the `last` mark gets no call
    // at all. Returning here comes before the strings are allocated, so nothing leaks.
    if(!v) return;
    InfoWriter w{out, sep, context, vuxo_string_alloc(), vuxo_string_alloc()};
    const bool dotted = sep == '.';

    // With dots the keys form a tree, where "commit" cannot hold a value and also be the parent of
    // "commit.dirty". The hash therefore moves to "commit.hash"; with other separators the short
    // key is kept.
    if(dotted)
        w.text({"u5", "firmware", "commit", "hash"}, version_get_githash(v));
    else
        w.text({"u5", "firmware", "commit"}, version_get_githash(v));
    if(dotted)
        w.text({"u5", "firmware", "branch", "name"}, version_get_gitbranch(v));
    else
        w.text({"u5", "firmware", "branch"}, version_get_gitbranch(v));
    w.boolean({"u5", "firmware", "commit", "dirty"}, version_get_dirty_flag(v));
    w.text({"u5", "firmware", "version"}, version_get_version(v));
    w.text({"u5", "firmware", "builddate"}, version_get_builddate(v));
    w.number({"u5", "firmware", "target"}, version_get_target(v));
    uint8_t major, minor;
    vuxo_hal_info_get_api_version(&major, &minor);
    w.number({"u5", "firmware", "api", "major"}, major);
    w.number({"u5", "firmware", "api", "minor"}, minor);
    w.text({"u5", "firmware", "origin", "fork"}, version_get_firmware_origin(v));
    w.text({"u5", "firmware", "origin", "git"}, version_get_git_origin(v));

    const uint8_t* mac = vuxo_hal_version_get_usb_mac();
    // Written straight into the shared value buffer, as no helper formats a MAC, and then sent
    // with emit().
    vuxo_string_printf(w.value, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    w.emit({"u5", "usb", "mac"});
    w.hex({"u5", "hardware", "uid"}, vuxo_hal_version_uid(), vuxo_hal_version_uid_size());

    // Each identity block starts with its validity. The fields after it are sent even when that is
    // false, so a reader has to look at "valid" first.
    w.boolean({"u5", "otp1", "valid"}, vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp1));
    w.text({"u5", "otp1", "model"}, vuxo_hal_version_get_model_code());
    w.number({"u5", "otp1", "version"}, vuxo_hal_version_get_hw_version());
    w.number({"u5", "otp1", "target"}, vuxo_hal_version_get_hw_target_otp());
    w.number({"u5", "otp1", "body"}, vuxo_hal_version_get_hw_body());
    w.number({"u5", "otp1", "connect"}, vuxo_hal_version_get_hw_connect());
    w.text({"u5", "otp1", "version_code"}, vuxo_hal_version_get_hw_version_code());
    w.time({"u5", "otp1", "timestamp"}, vuxo_hal_version_get_hw_timestamp());

    w.boolean({"u5", "otp2", "valid"}, vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp2));
    w.number({"u5", "otp2", "color"}, vuxo_hal_version_get_hw_color());
    w.number({"u5", "otp2", "region"}, vuxo_hal_version_get_hw_region());
    // This block has its own time stamp, read through a different getter than the one in otp1.
    w.time({"u5", "otp2", "timestamp"}, vuxo_hal_version_get_hw_timestamp_qc());

    w.boolean({"u5", "otp3", "valid"}, vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp3));
    w.number({"u5", "otp3", "curve"}, vuxo_hal_version_get_sign_curve());
    w.hex({"u5", "otp3", "pubkey"}, vuxo_hal_version_get_sign_pubkey(), vuxo_hal_version_get_sign_pubkey_size());

    // Both signatures below have this same length.
    const size_t sig = vuxo_hal_version_get_signature_size();
    w.boolean({"u5", "otp4", "valid"}, vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp4));
    // Uses the length of the chip's own identifier, so the two values can be compared digit by
    // digit.
    w.hex({"u5", "otp4", "mcu_uid"}, vuxo_hal_version_get_otp_mcu_uid(), vuxo_hal_version_uid_size());
    w.hex({"u5", "otp4", "otp1_sig"}, vuxo_hal_version_get_otp1_signature(), sig);
    // Carries the `last` mark. A pair added after this one must take the mark over, or receivers
    // will stop too early.
    w.hex({"u5", "otp4", "otp2_sig"}, vuxo_hal_version_get_otp2_signature(), sig, true);

    // Frees the buffers after the final callback; pointers that a receiver kept are invalid from
    // here on.
    vuxo_string_free(w.key);
    vuxo_string_free(w.value);
}
