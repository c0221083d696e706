// What Mbed TLS asks of the program: randomness from the hardware generator, and the time from
// the real-time clock (certificate validity) and the kernel tick (TLS 1.3 ticket ages).
#include <mbedtls/build_info.h>
#include <mbedtls/platform_time.h>
#include <mbedtls/platform_util.h>
#include <psa/crypto.h>

#include <tazu/mbedtls_glue.h>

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

// UTC calendar fields of a timestamp (days-from-civil inverted), as gmtime_r gives them.
struct tm* mbedtls_platform_gmtime_r(const mbedtls_time_t* tt, struct tm* tm_buf) {
    const int64_t t = static_cast<int64_t>(*tt);
    int64_t days = t / 86400;
    int64_t seconds = t % 86400;
    if(seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    *tm_buf = {};
    tm_buf->tm_sec = static_cast<int>(seconds % 60);
    tm_buf->tm_min = static_cast<int>((seconds / 60) % 60);
    tm_buf->tm_hour = static_cast<int>(seconds / 3600);
    tm_buf->tm_mday = static_cast<int>(day);
    tm_buf->tm_mon = static_cast<int>(month - 1);
    tm_buf->tm_year = static_cast<int>(year - 1900);
    tm_buf->tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    return tm_buf;
}

} // extern "C"
