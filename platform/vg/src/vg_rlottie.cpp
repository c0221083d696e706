// vg on the host: rlottie. Models are never cached (a key shared by two texts would hand out the
// other's model, or the one from before a slot override), and every render is synchronous.
#include <vg/vg.h>

#include <rlottie.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

struct vg_lottie {
    std::unique_ptr<rlottie::Animation> animation;
};

namespace {

std::once_flag g_no_cache;

} // namespace

extern "C" {

vg_lottie_t* vg_lottie_load(const char* json, size_t length) {
    if(!json || length == 0) return nullptr;
    std::call_once(g_no_cache, [] { rlottie::configureModelCacheSize(0); });
    std::unique_ptr<rlottie::Animation> animation =
        rlottie::Animation::loadFromData(std::string(json, strnlen(json, length)), "", "", false);
    if(!animation) return nullptr;
    auto* anim = new(std::nothrow) vg_lottie;
    if(!anim) return nullptr;
    anim->animation = std::move(animation);
    return anim;
}

void vg_lottie_free(vg_lottie_t* anim) {
    delete anim;
}

void vg_lottie_get_size(const vg_lottie_t* anim, float* width, float* height) {
    size_t w = 0, h = 0;
    anim->animation->size(w, h);
    *width = static_cast<float>(w);
    *height = static_cast<float>(h);
}

float vg_lottie_get_total_frames(const vg_lottie_t* anim) {
    return static_cast<float>(anim->animation->totalFrame());
}

float vg_lottie_get_duration(const vg_lottie_t* anim) {
    // rlottie's own duration() is (frames - 1) / rate: one frame short, and 0 for a single frame.
    const double rate = anim->animation->frameRate();
    if(!(rate > 0)) return 0;
    return static_cast<float>(static_cast<double>(anim->animation->totalFrame()) / rate);
}

bool vg_lottie_render(vg_lottie_t* anim, uint32_t frame, uint32_t* buffer, uint32_t width, uint32_t height,
                      uint32_t stride) {
    if(!buffer || width == 0 || height == 0 || stride < width) return false;
    const size_t total = anim->animation->totalFrame();
    if(total > 0 && frame >= total) frame = static_cast<uint32_t>(total - 1);
    anim->animation->renderSync(frame, rlottie::Surface(buffer, width, height, size_t{stride} * 4));
    return true;
}

} // extern "C"
