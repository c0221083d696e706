// The co-processor information's object and receive path, for its tests.
#pragma once

#include <services/tls_crypto/sl_info.h>

#include <stddef.h>
#include <stdint.h>

#define SL_INFO_TEXT_SIZE 129

// The record as it comes over the SlInfo channel: 259 bytes.
struct __attribute__((packed)) SlInfoIntercomFrame {
    char key[SL_INFO_TEXT_SIZE];
    char value[SL_INFO_TEXT_SIZE];
    bool is_last;
};
static_assert(sizeof(SlInfoIntercomFrame) == 259, "the SlInfo record is 259 bytes on the wire");

SlInfo* sl_info_alloc(void);
void sl_info_free(SlInfo* instance);
// The intercom receive thread's callback (context: the SlInfo).
void sl_info_on_receive(const void* data, size_t data_size, void* context);
