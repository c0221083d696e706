// One libFuzzer target for netkit's parsers of outside input; the first byte picks the parser.
#include <netkit/nk_util.h>

#include <stdlib.h>
#include <string.h>

#include <string>

// The first byte modulo 5 picks a parser, so 7 selects case 2, and the remaining bytes are copied
// into a string that serves as its input. Apart from the range check on JSON results, return
// values matter only for control flow; a failure shows as a crash or a sanitizer report.
// Renumbering the cases changes what existing corpus inputs exercise.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    const uint8_t which = data[0] % 5;
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const NkStr s{in.data(), in.size()};
    switch(which) {
    case 0: {
        NkHttpMessage hm;
        if(nk_http_parse_request(in.data(), in.size(), &hm) > 0) {
            char v[16];
            nk_http_get_var(hm.query, "key", v, sizeof(v));
            nk_http_get_var(hm.query, "x-api-token", v, 11);
            nk_http_get_header(&hm, "Content-Length");
        }
        // Runs even when the request parse failed, so every input reaches both parsers.
        nk_http_parse_response(in.data(), in.size(), &hm);
        break;
    }
    case 1: {
        char v[64];
        nk_http_get_var(s, "a", v, sizeof(v));
        nk_url_decode(in.data(), in.size(), v, sizeof(v), true);
        break;
    }
    case 2: {
        // Unmasking writes in place, hence the mutable copy.
        std::string buf = in;
        size_t off = 0;
        while(off < buf.size()) {
            NkWsFrame f;
            const int h = nk_ws_parse_header(reinterpret_cast<uint8_t*>(buf.data()) + off, buf.size() - off, &f);
            // Comparing with the bytes left, not adding to off, keeps a huge 64-bit payload length
            // from wrapping past the check.
            if(h <= 0 || f.payload_len > buf.size() - off - size_t(h)) break;
            nk_ws_unmask(reinterpret_cast<uint8_t*>(buf.data()) + off + h, size_t(f.payload_len), f.mask, 0);
            off += size_t(h) + size_t(f.payload_len);
        }
        break;
    }
    case 3: {
        char out[300];
        nk_path_confine("/assets/www/", s, out, sizeof(out));
        nk_path_is_sane(s);
        break;
    }
    case 4: {
        static const char* paths[] = {"$", "$.a", "$.a.b[1]", "$.display", "$[0].x", "$.elements[3].id"};
        for(const char* p : paths) {
            int len = 0;
            const int o = nk_json_get(s, p, &len);
            // In 10 bytes, offset 4 with length 6 passes; length 7 aborts.
            if(o >= 0 && size_t(o) + size_t(len) > in.size()) abort();
            double d;
            bool b;
            nk_json_get_num(s, p, &d);
            nk_json_get_bool(s, p, &b);
            nk_json_get_long(s, p, 0);
            // The returned string is the caller's to free, and free accepts null.
            free(nk_json_get_str(s, p));
        }
        break;
    }
    }
    return 0;
}
