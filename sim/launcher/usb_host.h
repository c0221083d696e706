// The computer on the far end of the device's USB cable (usb_host.cpp).
#pragma once

#include <sim_wire/json.h>

#include <string>

// Parses one --usb, --usb-forward, --http-port or --shell-port option; false when it is not one
// of them or is malformed.
bool usb_host_option(const std::string& name, const std::string& value);
// Makes the cable (it outlives every firmware process), listens on the forwarded ports and starts
// the computer's thread; false (said why) when a port cannot be had or the cable cannot be made.
bool usb_host_setup();
// In the firmware's child: the cable's device end as fd `fd`, named by TAZU_WIRE_USB.
void usb_host_wire_into_firmware(int fd);
// {"cmd":"usb"} with optional "plug" and "suspend": the cable's state afterwards.
std::string usb_host_command(const sim_json::Object& request);
void usb_host_stop();
