// Our format of an update stage image: the device's vector table (stack pointer, reset address
// with its Thumb bit), and at offset reset - 1 - 0x20000000 a host program (an ELF file, whose
// length its header gives).
#include "update_stage.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kSramBus = 0x20000000u;

bool read_all(const std::string& path, std::vector<uint8_t>* out) {
    const int fd = open(path.c_str(), O_RDONLY);
    if(fd < 0) return false;
    uint8_t buffer[65536];
    ssize_t n;
    while((n = read(fd, buffer, sizeof buffer)) > 0) out->insert(out->end(), buffer, buffer + n);
    close(fd);
    return n == 0;
}

// The program's length from its header: section headers come last in the files the linker
// writes. The stage is built at the firmware's pointer size, so either class is read.
template <typename Ehdr> uint64_t program_length(const std::vector<uint8_t>& image, size_t at) {
    Ehdr h;
    if(at + sizeof h > image.size()) return 0;
    memcpy(&h, image.data() + at, sizeof h);
    const uint64_t end = uint64_t(h.e_shoff) + uint64_t(h.e_shnum) * h.e_shentsize;
    return end <= sizeof h ? 0 : end;
}

} // namespace

bool update_stage_extract(const std::string& state_dir, std::string* program, std::string* why) {
    std::vector<uint8_t> image;
    if(!read_all(state_dir + "/sram_image.bin", &image) || image.size() < 8) {
        *why = "no SRAM image";
        return false;
    }
    uint32_t reset;
    memcpy(&reset, image.data() + 4, sizeof reset);
    const size_t at = size_t(reset - 1 - kSramBus);
    if(at + EI_NIDENT > image.size()) {
        *why = "the reset address is past the image";
        return false;
    }
    const uint8_t* ident = image.data() + at;
    if(memcmp(ident, ELFMAG, SELFMAG) != 0 || (ident[EI_CLASS] != ELFCLASS64 && ident[EI_CLASS] != ELFCLASS32)) {
        *why = "no program at the reset address";
        return false;
    }
    const uint64_t end =
        ident[EI_CLASS] == ELFCLASS64 ? program_length<Elf64_Ehdr>(image, at) : program_length<Elf32_Ehdr>(image, at);
    if(end == 0 || at + end > image.size()) {
        *why = "the program is cut off";
        return false;
    }
    *program = state_dir + "/update_stage";
    const std::string tmp = *program + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if(fd < 0) {
        *why = "cannot write " + tmp;
        return false;
    }
    const bool ok = write(fd, image.data() + at, size_t(end)) == ssize_t(end);
    close(fd);
    if(!ok || rename(tmp.c_str(), program->c_str()) != 0) {
        *why = "cannot write " + *program;
        return false;
    }
    return true;
}

std::string update_stage_installed_firmware(const std::string& state_dir) {
    const std::string path = state_dir + "/firmware/tazu_firmware";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}
