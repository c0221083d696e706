// libFuzzer target for netkit's MQTT packet parser and property walk: a stream of packets as a
// broker would send them, parsed one after the other under a small cap.
#include <netkit/nk_mqtt.h>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t off = 0;
    while(off < size) {
        NkMqttPacket p;
        const long n = nk_mqtt_parse(data + off, size - off, 4096, &p);
        if(n <= 0) break;
        if(size_t(n) > size - off || p.len != size_t(n)) abort();
        size_t at = 0;
        NkMqttProp prop;
        while(nk_mqtt_prop_next(p.props, &at, &prop)) {
            if(at > p.props.len) abort();
        }
        if(at != p.props.len) abort(); // a checked block walks to its end
        off += size_t(n);
    }
    return 0;
}
