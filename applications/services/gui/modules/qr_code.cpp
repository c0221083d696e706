// QRCode: a content-sized widget holding the library's QR-code widget.
#include <services/gui/modules/qr_code.h>

#include "modules_i.h"

#include <string.h>

// Wraps the library's QR-code object in a widget that takes its size from it. The constructor
// creates and sizes the inner object and then updates it with zero-length data; later texts are
// encoded on request, with the result reported to the caller.
struct QRCode {
    Widget base;
    gfx_obj_t* qr_code;
};

namespace {

const gfx_obj_class_t qr_part_class = {&gfx_qrcode_class, "qr_code-qr", nullptr, nullptr, nullptr, 0, 0, 0, false};

void qr_code_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<QRCode*>(obj);
    m->qr_code = modules::create_part(&qr_part_class, obj);
    // The size comes before the first update, because setting it creates the buffer that the
    // update draws into.
    gfx_qrcode_set_size(m->qr_code, QR_CODE_DEFAULT_SIZE);
    gfx_qrcode_update(m->qr_code, "", 0);
}

const gfx_obj_class_t qr_code_class = {
    &widget_lvgl_class, "widget-qr_code", qr_code_constructor, nullptr, nullptr,
    sizeof(QRCode),     GFX_SIZE_CONTENT, GFX_SIZE_CONTENT,    false,
};

} // namespace

extern "C" {

QRCode* qr_code_alloc(Widget* parent) {
    return modules::create<QRCode>(&qr_code_class, parent);
}

void qr_code_free(QRCode* qr_code) {
    modules::free_module(qr_code);
}

Widget* qr_code_get_base(QRCode* qr_code) {
    return modules::base_of(qr_code);
}

void qr_code_set_size(QRCode* qr_code, int32_t size) {
    vuxo_check(qr_code);
    gfx_qrcode_set_size(qr_code->qr_code, size);
}

bool qr_code_set_text(QRCode* qr_code, const char* text) {
    vuxo_check(qr_code);
    vuxo_check(text);
    if(gfx_qrcode_update(qr_code->qr_code, text, static_cast<uint32_t>(strlen(text)))) return true;
    // A text that cannot be encoded leaves the widget with the same zero-length data as after
    // construction.
    gfx_qrcode_update(qr_code->qr_code, "", 0);
    return false;
}

} // extern "C"
