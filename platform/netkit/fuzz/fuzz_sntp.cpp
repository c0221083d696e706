// libFuzzer target for the SNTP answer checks: each input is parsed against a fixed nonce and
// against its own originate field, so that the checks past the nonce are reached too.
#include <netkit/nk_sntp.h>

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t fixed[NK_SNTP_NONCE_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t own[NK_SNTP_NONCE_SIZE] = {};
    if(size >= 32) memcpy(own, data + 24, sizeof(own));
    const uint8_t* nonces[] = {fixed, own};
    for(const uint8_t* nonce : nonces) {
        NkSntpReply r;
        const NkSntpReplyKind kind = nk_sntp_parse_reply(data, size, nonce, &r);
        if(kind != r.kind) abort();
        if(kind == NkSntpReplyTime) {
            (void)nk_sntp_reply_time_ms(&r, 0xFFFFFFFFu);
        } else if(r.transmit_ms != 0) {
            abort(); // no time from a refused datagram
        }
        if(r.kiss[4] != '\0') abort();
    }
    return 0;
}
