// The TLS set-up of the broker connection. The device's identity lives on the co-processor
// (certificates and signatures through the TLS key operations); until that set-up is built here,
// a TLS profile does not connect: it is never talked to in the clear.
#include "mqtt_i.h"

#include <vuxo/core/log.h>

extern "C" bool mqtt_tls_init(Mqtt* mqtt, NkConn* c, const char* host, const char* ca, bool identity_from_files) {
    (void)mqtt;
    (void)c;
    (void)ca;
    (void)identity_from_files;
    VUXO_LOG_E(MQTT_TAG, "TLS set-up for %s not available in this build", host);
    return false;
}
