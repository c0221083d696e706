// What Mbed TLS asks of the program: randomness from the hardware generator, and the time from
// the real-time clock (certificate validity) and the kernel tick (TLS 1.3 ticket ages).
#include <mbedtls/build_info.h>
#include <mbedtls/platform_time.h>
#include <mbedtls/platform_util.h>
#include <psa/crypto.h>

#include <tazu/mbedtls_glue.h>

#include <datetime/datetime.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_random.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

extern "C" {

psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t* context, uint8_t* output,
                                             size_t output_size, size_t* output_length) {
    (void)context;
    vuxo_hal_random_fill_buf(output, static_cast<uint32_t>(output_size));
    *output_length = output_size;
    return PSA_SUCCESS;
}

int tazu_mbedtls_rng(void* context, unsigned char* output, size_t length) {
    (void)context;
    if(length) vuxo_hal_random_fill_buf(output, static_cast<uint32_t>(length));
    return 0;
}

time_t tazu_mbedtls_time(time_t* timer) {
    const time_t now = static_cast<time_t>(vuxo_hal_rtc_get_timestamp());
    if(timer) *timer = now;
    return now;
}

mbedtls_ms_time_t mbedtls_ms_time(void) {
    return static_cast<mbedtls_ms_time_t>(vuxo_get_tick());
}

// UTC calendar fields of a timestamp, as gmtime_r gives them; the clock never reads before 1970.
struct tm* mbedtls_platform_gmtime_r(const mbedtls_time_t* tt, struct tm* tm_buf) {
    const int64_t t = static_cast<int64_t>(*tt);
    if(t < 0) return nullptr;
    DateTime dt;
    datetime_timestamp_to_datetime(&dt, t);
    *tm_buf = {};
    tm_buf->tm_sec = dt.time.second;
    tm_buf->tm_min = dt.time.minute;
    tm_buf->tm_hour = dt.time.hour;
    tm_buf->tm_mday = dt.date.dayofmonth;
    tm_buf->tm_mon = dt.date.month - 1;
    tm_buf->tm_year = dt.date.year - 1900;
    tm_buf->tm_wday = dt.date.dayofweek % 7; // Sunday is 7 in the calendar, 0 in struct tm
    return tm_buf;
}

} // extern "C"
