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
    const std::string cmd = "python3 -c \"import sys, wave; w = wave.open(sys.argv[1]); "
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
