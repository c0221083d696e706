// tazu_update_stage: the update stage of the simulated device. The launcher runs it when the
// firmware has branched into it: it reads the session file and the pointer of the prepared
// installation from the card, checks the new main firmware image against the manifest's digest and
// installs it into the state directory ("firmware/tazu_firmware", replaced in one rename, so a
// power cut leaves the old image or the new one), then ends; the launcher then boots.
//
// usage: tazu_update_stage STATE_DIR
// Exit codes: 0 installed or nothing to install, 1 refused (the old image stays).
#include "image_device.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// 256 MiB also fits in 32 bits, so read_file() can narrow a checked size to uint32_t without loss.
constexpr size_t kFileMax = 256u << 20;

// ---- SHA-256 (FIPS 180-4) ----
struct Sha256 {
    // The running state, which compress() updates once per full block. hex() adds the padding to
    // this same state, so an object serves for one digest only.
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64];
    // Bytes waiting in block; between calls it is 0 to 63, because a full block is compressed at
    // once.
    size_t used = 0;
    uint64_t bits = 0;

    // n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress() {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for(int i = 0; i < 16; i++) {
            // Words are big-endian whatever the host's byte order. The casts come before the
            // shifts because a byte promoted to int could overflow when shifted by 24.
            w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
                block[4 * i + 3];
        }
        // Each further word depends on words 2, 7, 15 and 16 places earlier, so the schedule has
        // to be filled in ascending order.
        for(int i = 16; i < 64; i++) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on copies, since the old state is needed again for the addition at the
        // end.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for(int i = 0; i < 64; i++) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    void update(const uint8_t* p, size_t n) {
        bits += uint64_t(n) * 8;
        while(n--) {
            block[used++] = *p++;
            if(used == 64) {
                compress();
                used = 0;
            }
        }
    }
    // Pads with 0x80, zeros up to byte 56 and the 64-bit length. After a 3-byte message used is 4,
    // 52 zeros follow, and the eight length bytes complete the block. After 60 bytes the zeros
    // first fill and compress the current block, then run on to 56 in the next.
    std::string hex() {
        // Saved first because update() counts the padding bytes into bits as well.
        const uint64_t total = bits;
        const uint8_t one = 0x80, zero = 0;
        update(&one, 1);
        while(used != 56) update(&zero, 1);
        for(int i = 7; i >= 0; i--) {
            const auto byte = uint8_t(total >> (8 * i));
            update(&byte, 1);
        }
        char out[65];
        // Each call writes eight lowercase digits and a terminator that the next call overwrites;
        // the last one lands in out[64].
        for(int i = 0; i < 8; i++) snprintf(out + 8 * i, 9, "%08x", h[i]);
        return out;
    }
};

// True only when the whole file was read. After a failed read, out may already be resized, so its
// contents count only on success.
bool read_file(FatVolume* volume, const std::string& path, std::vector<uint8_t>* out) {
    FatFile* file = fat_file_alloc();
    bool ok = fat_open(file, volume, path.c_str(), FatModeRead | FatModeOpenExisting) == FatResultOk;
    if(ok) {
        const uint64_t size = fat_size(file);
        // The limit is checked before the resize, so an oversized file costs no memory.
        ok = size <= kFileMax;
        if(ok) {
            out->resize(size_t(size));
            uint32_t got = 0;
            ok = fat_read(file, out->data(), uint32_t(size), &got) == FatResultOk && got == size;
        }
    }
    fat_file_free(file);
    return ok;
}

// The string value of "key" in a flat JSON object (no escapes in our values); "" when absent.
std::string json_string(const std::string& text, const std::string& key) {
    // The quotes are part of the search, so "updater_dfu" does not match inside
    // "updater_dfu_sha256".
    const size_t at = text.find("\"" + key + "\"");
    if(at == std::string::npos) return "";
    const size_t colon = text.find(':', at + key.size() + 2);
    // A missing piece passes npos along to the final test, which turns it into "".
    const size_t open = colon == std::string::npos ? colon : text.find('"', colon);
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

bool json_true(const std::string& text, const std::string& key) {
    const size_t at = text.find("\"" + key + "\"");
    if(at == std::string::npos) return false;
    size_t v = text.find(':', at);
    if(v == std::string::npos) return false;
    v = text.find_first_not_of(" \t\r\n", v + 1);
    return v != std::string::npos && text.compare(v, 4, "true") == 0;
}

// Returns the exit code, so callers can report and set the result in one statement.
int refuse(const char* why) {
    fprintf(stderr, "update stage: %s: the installed image stays\n", why);
    return 1;
}

bool install(const std::string& state_dir, const std::vector<uint8_t>& image) {
    const std::string dir = state_dir + "/firmware";
    // The result is ignored because the directory usually exists already; if it could not be made,
    // the open below fails.
    mkdir(dir.c_str(), 0755);
    const std::string tmp = dir + "/tazu_firmware.new";
    // O_TRUNC discards what an interrupted run may have left under this name.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if(fd < 0) return false;
    size_t at = 0;
    // write() may take only part of the data, so the loop continues from where it stopped. An
    // error leaves at short of the size, which fails the check below.
    while(at < image.size()) {
        const ssize_t n = write(fd, image.data() + at, image.size() - at);
        if(n <= 0) break;
        at += size_t(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the final name
    // pointing at an incomplete file.
    const bool written = at == image.size() && fsync(fd) == 0;
    // close() stands first in the condition so that the descriptor is closed even when writing
    // failed.
    if(close(fd) != 0 || !written) return false;
    if(rename(tmp.c_str(), (dir + "/tazu_firmware").c_str()) != 0) return false;
    // Syncing the directory makes the rename itself durable. A failure here is not reported, since
    // the new image is already in place.
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if(d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}

int run(const std::string& state_dir) {
    ImageDevice card;
    if(!image_open(&card, (state_dir + "/card.img").c_str(), 0)) return refuse("no card");
    FatVolume* ext = fat_volume_alloc(&card.device, 2);
    int result = 0;
    std::vector<uint8_t> session, pointer, manifest, image;
    if(fat_mount(ext) != FatResultOk) {
        result = refuse("the card's /ext does not mount");
    } else if(!read_file(ext, "/.update_session.json", &session) || !read_file(ext, "/.sys_update.txt", &pointer)) {
        result = refuse("no prepared installation");
    } else {
        const std::string session_text(session.begin(), session.end());
        std::string manifest_path(pointer.begin(), pointer.end());
        if(manifest_path.compare(0, 5, "/ext/") != 0) {
            result = refuse("the manifest is not on /ext");
        } else if(!read_file(ext, manifest_path.substr(4), &manifest)) {
            // Dropping four characters removes "/ext" but keeps the slash: "/ext/update/a.json" is
            // read as "/update/a.json" on the volume.
            result = refuse("the manifest cannot be read");
        } else if(!json_true(session_text, "do_update_u5_firmware")) {
            // The result stays 0, so a bundle without this image counts as success.
            fprintf(stderr, "update stage: no main firmware image in this bundle\n");
        } else {
            const std::string text(manifest.begin(), manifest.end());
            // For "/ext/update/a.json" the last slash is at 11, so 7 characters from 4 give
            // "/update". A manifest directly in /ext gives "", and the image path still starts
            // with a slash.
            const std::string folder = manifest_path.substr(4, manifest_path.rfind('/') - 4);
            const std::string dfu = json_string(text, "updater_dfu");
            const std::string digest = json_string(text, "updater_dfu_sha256");
            Sha256 sha;
            if(dfu.empty() || dfu.find("..") != std::string::npos || !read_file(ext, folder + "/" + dfu, &image)) {
                result = refuse("the main firmware image cannot be read");
            } else if(sha.update(image.data(), image.size()), sha.hex() != digest) {
                result = refuse("the main firmware image does not match the manifest");
            } else if(!install(state_dir, image)) {
                result = refuse("the image could not be written");
            } else {
                fprintf(stderr, "update stage: installed %s (%zu bytes)\n", dfu.c_str(), image.size());
            }
        }
        // Reached only after a successful mount, whichever way the checks went.
        fat_unmount(ext);
    }
    // The volume was allocated over card.device, so it goes before the card is closed.
    fat_volume_free(ext);
    image_close(&card);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if(argc != 2) {
        fprintf(stderr, "usage: tazu_update_stage STATE_DIR\n");
        // Distinct from 1, so a wrong call can be told from a refused image.
        return 2;
    }
    return run(argv[1]);
}
