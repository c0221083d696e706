// The board's side of the launcher's control socket: finds the command in the tables the
// models register, checks the kinds of its members, and frames the reply.
#include "control.h"

#include "board.h"

#include <sim_wire/json.h>

#include <span>
#include <string>
#include <sys/socket.h>

namespace board {

namespace {

sim_json::Object error(const std::string& text) {
    return sim_json::Object().set("ok", false).set("error", text);
}

constexpr sim_json::Member kInjectMembers[] = {{nullptr, "fault", sim_json::kTakesString}};

// A fault of any model, by the name its table gives it.
std::string inject(Board& b, const sim_json::Object& request, sim_json::Object&) {
    const std::string fault = request.str("fault");
    for(auto faults : {rcc_control_faults, rng_control_faults}) {
        for(const ControlFault& f : faults()) {
            if(fault == f.name) {
                f.inject(b);
                return "";
            }
        }
    }
    return "unknown fault: " + fault;
}

constexpr ControlCommand kInject[] = {{"inject", kInjectMembers, inject}};

std::span<const ControlCommand> inject_commands() {
    return kInject;
}

// Every model that answers commands.
constexpr std::span<const ControlCommand> (*kModels[])() = {
    inject_commands,
    core_control_commands,
    rcc_control_commands,
    gpio_control_commands,
    rtc_control_commands,
    backup_control_commands,
    card_control_commands,
    board_control_commands,
    screen_control_commands,
    light_sensor_control_commands,
    audio_control_commands,
    charger_control_commands,
    pd_source_control_commands,
    battery_control_commands,
};

const ControlCommand* find_command(const std::string& name) {
    for(auto commands : kModels) {
        for(const ControlCommand& c : commands()) {
            if(name == c.name) return &c;
        }
    }
    return nullptr;
}

sim_json::Object answer(const sim_json::Object& request) {
    const std::string cmd = request.str("cmd");
    const ControlCommand* command = find_command(cmd);
    if(!command) return error("unknown command: " + cmd);
    if(const std::string wrong = sim_json::mistyped(request, command->members); !wrong.empty()) return error(wrong);
    Board& b = the();
    Guard guard(lock());
    sim_json::Object reply;
    reply.set("ok", true);
    if(const std::string failed = command->answer(b, request, reply); !failed.empty()) return error(failed);
    return reply;
}

} // namespace

std::string handle_command(const std::string& line) {
    sim_json::Object request;
    if(!sim_json::Object::parse(line, &request)) return error("not a JSON object").dump();
    sim_json::Object reply = answer(request);
    // The launcher tells a late answer from the one it waits for by the id.
    if(const sim_json::Value* id = request.find("id")) reply.set("id", *id);
    std::string text = reply.dump();
    // One message on the channel: a longer one than its send buffer holds would be refused whole.
    int room = 0;
    socklen_t size = sizeof room;
    Board& b = the();
    if(getsockopt(b.control_fd, SOL_SOCKET, SO_SNDBUF, &room, &size) == 0 &&
       text.size() + 1024 > static_cast<size_t>(room)) {
        sim_json::Object too_long =
            error("the answer (" + std::to_string(text.size()) + " bytes) is longer than the board channel carries");
        if(const sim_json::Value* id = request.find("id")) too_long.set("id", *id);
        text = too_long.dump();
    }
    return text;
}

} // namespace board
