/*
 * QRCode: a card (styled by the back theme) around the library's QR-code widget. An empty text
 * draws a blank light square. Every call runs under the GUI lock; a NULL module, parent or text
 * halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QRCode QRCode;

/* The code's default side in pixels. */
#define QR_CODE_DEFAULT_SIZE 66

QRCode* qr_code_alloc(Widget* parent);
void qr_code_free(QRCode* qr_code);
Widget* qr_code_get_base(QRCode* qr_code);
/* The side of the code in pixels (modules are scaled by the largest whole factor that fits). */
void qr_code_set_size(QRCode* qr_code, int32_t size);
/* False when the text cannot be encoded (too long); the code is then blank. */
bool qr_code_set_text(QRCode* qr_code, const char* text);

#ifdef __cplusplus
}
#endif
