/* The USB network adapter: its interface, DHCP server, mDNS name and iperf server. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "dhcp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"
#define USB_NETWORK_DHCP_ENTRIES 3
#define USB_NETWORK_HOSTNAME_MAX 63 /* one DNS label */

typedef struct {
    uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

typedef struct UsbNetwork UsbNetwork;

/* True when addr (network order) is one of the DHCP entries' addresses, leased or not. */
bool usb_network_is_dhcp_addr(UsbNetwork* network, const uint8_t addr[4]);

const char* usb_network_settings_get_hostname(void);
UsbNetworkAddress usb_network_settings_get_address(void);
const uint8_t* usb_network_settings_get_mac_address(void);

/* Settings from the text of the settings file (exposed for tests); keeps defaults for what is
 * missing or malformed. */
typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_MAX + 1];
    UsbNetworkAddress address;
} UsbNetworkSettings;
void usb_network_settings_defaults(UsbNetworkSettings* settings);
void usb_network_settings_parse(UsbNetworkSettings* settings, const char* text, size_t size);

/* The USB service's entry (thread "USBSrv"). */
int32_t usb_srv(void* context);

#ifdef __cplusplus
}
#endif
