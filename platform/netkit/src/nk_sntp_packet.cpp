// SNTP packets: the client request and the checks of an answer (pure, no IP stack).
#include <netkit/nk_sntp.h>

#include <string.h>

namespace {

// 1900-01-01 to 1970-01-01.
constexpr uint64_t kNtpToUnixSeconds = 2208988800ull;

// Byte offsets of the 64-bit stamps in a packet, each 32 bits of seconds followed by 32 bits of
// binary fraction, big-endian.
constexpr size_t kOriginate = 24;
constexpr size_t kReceive = 32;
constexpr size_t kTransmit = 40;

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// An all-zero stamp means that the sender gave no time.
bool zero64(const uint8_t* p) {
    for(int i = 0; i < 8; i++) {
        if(p[i]) return false;
    }
    return true;
}

uint64_t stamp_ms(const uint8_t* p) {
    return nk_sntp_ntp_to_unix_ms(be32(p), be32(p + 4));
}

} // namespace

extern "C" {

void nk_sntp_build_request(uint8_t out[NK_SNTP_PACKET_SIZE], const uint8_t nonce[NK_SNTP_NONCE_SIZE]) {
    memset(out, 0, NK_SNTP_PACKET_SIZE);
    out[0] = (0 << 6) | (4 << 3) | 3; // no leap warning, version 4, client
    // A server copies the request's transmit stamp into the originate field of its answer, so the
    // nonce placed here comes back where nk_sntp_parse_reply looks for it.
    memcpy(out + kTransmit, nonce, NK_SNTP_NONCE_SIZE);
}

uint64_t nk_sntp_ntp_to_unix_ms(uint32_t seconds, uint32_t fraction) {
    // The 32-bit seconds wrap in 2036. A set top bit is read as the first era, a clear one as the
    // next, which covers 1968 to 2104: seconds 0 becomes 4294967296, or 2085978496 in Unix time.
    const uint64_t era = (seconds & 0x80000000u) ? 0 : (1ull << 32);
    const uint64_t ntp = era + seconds;
    // The fraction counts 1/2^32 seconds, so 0x80000000 gives 500 ms. The product needs 64 bits.
    const uint64_t ms = (uint64_t(fraction) * 1000) >> 32;
    // Below 1970 (only a stamp of 1968-1969 in the first era) reads as 0.
    if(ntp < kNtpToUnixSeconds) return 0;
    return (ntp - kNtpToUnixSeconds) * 1000 + ms;
}

// Checks that the packet answers this request before judging its content, so a refusal or an error
// also counts only with the right nonce. out is zeroed first, and fields not reached stay 0.
NkSntpReplyKind nk_sntp_parse_reply(const void* data, size_t len, const uint8_t nonce[NK_SNTP_NONCE_SIZE],
                                    NkSntpReply* out) {
    memset(out, 0, sizeof(*out));
    out->kind = NkSntpReplyForeign;
    const auto* p = static_cast<const uint8_t*>(data);
    if(!p || len < NK_SNTP_PACKET_SIZE) return out->kind;
    const unsigned leap = p[0] >> 6, version = (p[0] >> 3) & 7, mode = p[0] & 7;
    // Servers answer with the request's version; a v3 server still answers a v4 request.
    if(mode != 4 || version < 3 || version > 4) return out->kind;
    if(memcmp(p + kOriginate, nonce, NK_SNTP_NONCE_SIZE) != 0) return out->kind;
    const uint8_t stratum = p[1];
    // Stratum 0 carries a four-character code in place of a reference. Unprintable bytes become ?,
    // so the code can go into a log line.
    if(stratum == 0) {
        for(int i = 0; i < 4; i++) {
            const uint8_t ch = p[12 + i];
            out->kiss[i] = ch >= 0x20 && ch < 0x7F ? char(ch) : '?';
        }
        return out->kind = NkSntpReplyKissOfDeath;
    }
    if(leap == 3 || stratum > 15) return out->kind = NkSntpReplyUnsynchronised;
    if(zero64(p + kTransmit)) return out->kind = NkSntpReplyNoTime;
    out->transmit_ms = stamp_ms(p + kTransmit);
    if(!zero64(p + kReceive)) {
        const uint64_t received = stamp_ms(p + kReceive);
        // The server's hold time is used only when the two stamps are in order and the difference
        // fits: received 1000 and sent 1005 give 5. Otherwise hold_ms stays 0 and the whole round
        // trip counts as travel.
        if(received <= out->transmit_ms && out->transmit_ms - received < 0xFFFFFFFFu)
            out->hold_ms = uint32_t(out->transmit_ms - received);
    }
    return out->kind = NkSntpReplyTime;
}

// Takes the way back as half the travel time: a round trip of 80 ms with 20 ms held adds 30 to the
// transmit time. A hold longer than the round trip counts as no travel, which avoids unsigned
// wrap-around.
uint64_t nk_sntp_reply_time_ms(const NkSntpReply* reply, uint32_t round_trip_ms) {
    const uint32_t travel = round_trip_ms > reply->hold_ms ? round_trip_ms - reply->hold_ms : 0;
    return reply->transmit_ms + travel / 2;
}

const char* nk_sntp_reply_text(NkSntpReplyKind kind) {
    switch(kind) {
    case NkSntpReplyTime: return "time";
    case NkSntpReplyForeign: return "not an answer to the request";
    case NkSntpReplyKissOfDeath: return "kiss-o'-death";
    case NkSntpReplyUnsynchronised: return "server not synchronised";
    case NkSntpReplyNoTime: return "zero transmit time";
    }
    return "?";
}

} // extern "C"
