// The amplifier's mode decoder and its WAV sink.
#include "ns4168.h"

#include "board.h"

#include <cstring>
#include <unistd.h>

namespace board {

namespace {
constexpr uint32_t kPortH = 7, kPin = 3;
constexpr uint64_t kLatchNs = 1000000;
// Seen from the train's next edge, a high latches only this long: the driver's train runs in a
// critical section, but a busy host may still hold its thread between two pulses.
constexpr uint64_t kEdgeLatchNs = 100000000;
constexpr size_t kMaxHeld = 48000; // more than the stream's frames in that time
constexpr uint32_t kModes[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void put32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, 4); // the host is little-endian, as the format is
}
} // namespace

void Ns4168::attach() {
    the().gpio.watch(
        [](void* self, uint32_t port, uint32_t pin, bool high, uint64_t t) {
            if(port == kPortH && pin == kPin) static_cast<Ns4168*>(self)->line(high, t);
        },
        this);
}

void Ns4168::line(bool high, uint64_t t) {
    on(t, kEdgeLatchNs); // a high long enough latches before this edge
    if(high == high_) return;
    high_ = high;
    held_.clear(); // heard between two pulses of a train
    if(high) {
        count_++;
        rose_ns_ = t;
        return;
    }
    if(latched_) {
        latched_ = false; // off: the next train starts a new count
        mode_ = 0;
        count_ = 0;
        close();
    }
}

bool Ns4168::on(uint64_t now, uint64_t latch_ns) {
    if(!latched_ && high_ && count_ > 0 && now - rose_ns_ >= latch_ns) {
        latched_ = true;
        mode_ = count_;
        count_ = 0;
        trains_++;
        bool known = false;
        for(uint32_t m : kModes) known |= m == mode_;
        if(!known) fprintf(stderr, "board: amplifier: malformed mode train (%u pulses)\n", mode_);
        // What was heard since the train's last pulse was the sound's start.
        for(const int16_t held : held_) write(held);
        held_.clear();
    }
    return latched_;
}

void Ns4168::open_sink() {
    // Without a state directory (a test program) the file is the process's own: test programs
    // run side by side.
    path_ = dir_.empty() ? "/tmp/tazu-audio-" + std::to_string(getpid()) + ".wav" : dir_ + "/audio.wav";
    wav_ = fopen(path_.c_str(), "wb");
    if(!wav_) {
        fprintf(stderr, "board: amplifier: cannot write %s\n", path_.c_str());
        return;
    }
    samples_ = flushed_ = 0;
    uint8_t header[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                          'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   1,   0};
    put32(header + 24, rate_);
    put32(header + 28, rate_ * 2);
    header[32] = 2;
    header[34] = 16;
    memcpy(header + 36, "data", 4);
    fwrite(header, 1, sizeof header, wav_);
    flush();
}

// The stream latches the mode only once the line has stayed high as long as an edge needs (the
// host may hold the train's thread between pulses); until then its samples are held back.
void Ns4168::sample(int16_t value, uint64_t now) {
    if(on(now, kEdgeLatchNs)) {
        write(value);
    } else if(high_ && count_ > 0 && held_.size() < kMaxHeld) {
        held_.push_back(value);
    }
}

void Ns4168::write(int16_t value) {
    if(!wav_) open_sink();
    if(!wav_) return;
    fwrite(&value, 2, 1, wav_);
    samples_++;
}

void Ns4168::flush() {
    if(!wav_ || (flushed_ == samples_ && samples_ != 0)) return;
    uint8_t size[4];
    const uint32_t data = static_cast<uint32_t>(samples_ * 2);
    put32(size, 36 + data);
    fseek(wav_, 4, SEEK_SET);
    fwrite(size, 1, 4, wav_);
    put32(size, data);
    fseek(wav_, 40, SEEK_SET);
    fwrite(size, 1, 4, wav_);
    fseek(wav_, 0, SEEK_END);
    fflush(wav_);
    flushed_ = samples_;
}

void Ns4168::close() {
    if(!wav_) return;
    flushed_ = samples_ + 1;
    flush();
    fclose(wav_);
    wav_ = nullptr;
}

} // namespace board
