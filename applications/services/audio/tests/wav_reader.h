// The amplifier model's WAV file as Python's wave module reads it: rate, channels, width, samples.
// Host code of the audio tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct WavRead {
    int rate = 0, channels = 0, width = 0;
    std::vector<int16_t> samples;
};

// `scratch` is a file the frames pass through.
inline WavRead read_wav(const std::string& path, const std::string& scratch) {
    const std::string cmd = TAZU_PYTHON " -c \"import sys, wave; w = wave.open(sys.argv[1]); "
                                        "print(w.getframerate(), w.getnchannels(), w.getsampwidth()); "
                                        "open(sys.argv[2], 'wb').write(w.readframes(w.getnframes()))\" '" +
        path + "' '" + scratch + "'";
    WavRead wav;
    FILE* p = popen(cmd.c_str(), "r");
    if(!p) return wav;
    if(fscanf(p, "%d %d %d", &wav.rate, &wav.channels, &wav.width) != 3) wav.rate = -1;
    pclose(p);
    if(FILE* f = fopen(scratch.c_str(), "rb")) {
        int16_t s;
        while(fread(&s, 2, 1, f) == 1) wav.samples.push_back(s);
        fclose(f);
    }
    remove(scratch.c_str());
    return wav;
}

// Where what the amplifier heard first differs from `want` followed by silence, or "" when it
// does not; `min_silence` samples of silence at least must follow.
inline std::string wav_difference(const WavRead& wav, const std::vector<int16_t>& want, size_t min_silence) {
    if(wav.rate != 44642 || wav.channels != 1 || wav.width != 2) return "the WAV's format";
    if(wav.samples.size() < want.size() + min_silence) return "short: " + std::to_string(wav.samples.size());
    for(size_t i = 0; i < wav.samples.size(); i++) {
        const int16_t w = i < want.size() ? want[i] : 0;
        if(wav.samples[i] != w) {
            return "sample " + std::to_string(i) + " is " + std::to_string(wav.samples[i]) + ", not " +
                std::to_string(w);
        }
    }
    return "";
}

// The output plays on while the next half is read: a host too loaded to refill a half within its
// 46 ms glitches the sound, as a device too slow would. `play` plays once and says what went wrong
// ("" for nothing); a few plays are allowed for one clean one, so a wrong volume or a wrong sample
// read still fails every time. Returns "" or every play's failure.
template <typename Play> std::string played_cleanly_once(Play play, int plays = 3) {
    std::string why;
    for(int i = 0; i < plays; i++) {
        const std::string failure = play();
        if(failure.empty()) return "";
        why += (why.empty() ? "" : "; ") + failure;
    }
    return why;
}
