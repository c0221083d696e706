// The probe's host side: the case list from the environment, then the board's boot ROM runs the
// probe's firmware. TAZU_PROBE_CASES holds cases separated by ';', each "name url server-name
// ca-file" ("-" as server name: the URL's host).
#include "netkit_probe.h"

#include <board/host.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" const uintptr_t vuxo_hal_vector_table[];

namespace {

NetkitProbeConfig config;
std::vector<std::string> ca_texts; // kept for the firmware's lifetime

void copy(char* out, size_t size, const std::string& text) {
    snprintf(out, size, "%s", text.c_str());
}

bool load_cases(const char* cases_text) {
    std::stringstream all(cases_text);
    std::string item;
    ca_texts.reserve(NETKIT_PROBE_MAX_CASES);
    while(std::getline(all, item, ';')) {
        std::stringstream fields(item);
        std::string name, url, server_name, ca_file;
        if(!(fields >> name)) continue;
        if(!(fields >> url >> server_name >> ca_file) || config.count == NETKIT_PROBE_MAX_CASES) {
            fprintf(stderr, "probe: bad case \"%s\"\n", item.c_str());
            return false;
        }
        std::ifstream in(ca_file, std::ios::binary);
        if(!in) {
            fprintf(stderr, "probe: cannot read %s\n", ca_file.c_str());
            return false;
        }
        ca_texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        NetkitProbeCase& c = config.cases[config.count++];
        copy(c.name, sizeof(c.name), name);
        copy(c.url, sizeof(c.url), url);
        copy(c.server_name, sizeof(c.server_name), server_name == "-" ? "" : server_name);
        c.ca = ca_texts.back().c_str();
        c.ca_len = 0;
    }
    return true;
}

} // namespace

int main() {
    if(const char* cases_text = getenv("TAZU_PROBE_CASES")) {
        if(!load_cases(cases_text)) return 2;
    }
    netkit_probe_set_config(&config);
    return board_boot(vuxo_hal_vector_table);
}
