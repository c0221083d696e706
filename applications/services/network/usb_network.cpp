// The USB service: the device as a USB network adapter with a fixed address, handing the computer
// on the cable an address by DHCP, with an mDNS name and an iperf server.
#include "usb_network.h"

#include <services/network/network.h>
#include "usb_descriptors.h"

#include <lwip/apps/lwiperf.h>
#include <lwip/apps/mdns.h>
#include <lwip/etharp.h>
#include <lwip/igmp.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <services/storage/storage.h>
#include <usb/usb_device.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_usb.h>
#include <vuxo_hal/vuxo_hal_version.h>

// Runs the USB network adapter from two threads. usb_srv loads the settings, queues the interface
// set-up for lwIP's thread and then stays in the USB device loop. Frames from the computer enter
// through receive_frame, which copies them into a pbuf and hands it to lwIP; frames to the
// computer leave through link_output. DHCP requests arrive as UDP datagrams and are answered from
// the entry table made during set-up. The settings and the device's MAC address are filled in
// before the set-up is queued, because the set-up reads both.
#define TAG "UsbNet"
#define CFG_TAG "UsbNetCfg"

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"

// The struct must stay at its address once set up: lwIP links netif_data into its list, and
// dhcp_config.entries points into dhcp_entries. netif is null until netif_add has succeeded, which
// is how receive_frame knows whether frames can be passed on.
struct UsbNetwork {
    struct netif netif_data;
    struct netif* netif;
    DhcpServerConfig dhcp_config;
    DhcpEntry dhcp_entries[USB_NETWORK_DHCP_ENTRIES];
    struct udp_pcb* dhcp_pcb;
};

namespace {

// One day: 24 * 3600 seconds.
constexpr uint32_t kLeaseSeconds = 86400;
constexpr uint16_t kMtu = 1500; // the IP MTU: frames of up to 1514 bytes, the NCM segment size
// Bounds the allocation made for the file; a larger file is not read at all and the defaults stay.
constexpr size_t kSettingsMax = 4096;

// Its hostname is handed out by pointer, to the getter's callers and as the context of the USB
// descriptors, so it has to keep its place for as long as the service runs.
UsbNetworkSettings settings;
uint8_t device_mac[6];

// ---- Settings ----

void settings_init() {
    // Defaults come first, so the paths below that fail or skip the file still leave complete
    // settings.
    usb_network_settings_defaults(&settings);
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    if(storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            VUXO_LOG_W(CFG_TAG, "Settings file size is 0");
        } else if(size > kSettingsMax) {
            VUXO_LOG_W(CFG_TAG, "Failed to read settings file");
        } else {
            char* text = static_cast<char*>(malloc(static_cast<size_t>(size)));
            // A short read counts as a failure. The buffer has no terminating zero, which is why
            // the parser is given the size.
            if(storage_file_read(file, text, static_cast<uint32_t>(size)) != size) {
                VUXO_LOG_W(CFG_TAG, "Failed to read settings file");
            } else {
                usb_network_settings_parse(&settings, text, static_cast<size_t>(size));
            }
            free(text);
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    const UsbNetworkAddress& a = settings.address;
    VUXO_LOG_D(CFG_TAG, "Hostname: %s", settings.hostname);
    VUXO_LOG_D(CFG_TAG, "IP: %d.%d.%d.%d", a.ip.a, a.ip.b, a.ip.c, a.ip.d);
    VUXO_LOG_D(CFG_TAG, "Netmask: %d.%d.%d.%d", a.netmask.a, a.netmask.b, a.netmask.c, a.netmask.d);
}

// ---- Frames ----

size_t fill_from_chain(uint8_t* buffer, size_t size, void* context) {
    return pbuf_copy_partial(static_cast<struct pbuf*>(context), buffer, static_cast<u16_t>(size), 0);
}

// Sends one frame from lwIP, or returns ERR_USE without queueing it when the bus is not ready or
// NCM has no room. The pad bytes in front are lwIP's alignment and must not reach the cable. They
// are put back in both outcomes, because the pbuf still belongs to lwIP, which may send it again.
err_t link_output(struct netif*, struct pbuf* p) {
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_USE;
    if(usb_device_mounted() && !usb_device_suspended() && usb_ncm_can_transmit(p->tot_len)) {
        if(usb_ncm_transmit(p->tot_len, fill_from_chain, p)) result = ERR_OK;
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}

// Called by the NCM driver with one received frame. Frames that come before the interface exists,
// have a size out of range or find no pbuf are dropped, and all these paths still reach the renew
// call at the end.
void receive_frame(const uint8_t* frame, size_t size, void* context) {
    auto* usb_network = static_cast<UsbNetwork*>(context);
    struct netif* netif = usb_network->netif;
    if(!netif) {
        VUXO_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
    } else if(size > 0 && size <= USB_NCM_MAX_FRAME) {
        // The pad is allocated along with the frame, then hidden so that the copy lands behind it,
        // then shown again for lwIP's Ethernet input. With a pad of 2, a 60-byte frame takes 62
        // bytes and its IP header starts at offset 2 + 14 = 16, a multiple of four.
        struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + ETH_PAD_SIZE), PBUF_POOL);
        if(!p) {
            VUXO_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
        } else {
            pbuf_remove_header(p, ETH_PAD_SIZE);
            pbuf_take(p, frame, static_cast<u16_t>(size));
            pbuf_add_header(p, ETH_PAD_SIZE);
            const err_t err = netif->input(p, netif);
            // On ERR_OK lwIP owns the pbuf and frees it; on an error it is still ours, and without
            // this free the pool would run dry.
            if(err != ERR_OK) {
                VUXO_LOG_W(TAG, "netif->input failed with error: %d", err);
                pbuf_free(p);
            }
        }
    }
    usb_ncm_receive_renew();
}

// Called by netif_add. Outgoing IPv4 packets go to etharp_output, which finds the MAC address and
// then calls linkoutput. The IGMP flag has to be set before the interface goes up, as mDNS depends
// on joining a multicast group.
err_t netif_init_cb(struct netif* netif) {
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->mtu = kMtu;
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, device_mac, 6);
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = link_output;
    return ERR_OK;
}

// ---- DHCP server on UDP port 67 ----

void dhcp_received(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t*, u16_t) {
    auto* usb_network = static_cast<UsbNetwork*>(arg);
    static uint8_t message[DHCP_MESSAGE_MAX];
    static uint8_t reply[DHCP_REPLY_MAX];
    // A message longer than the buffer is passed with its real size, so that it is refused.
    const size_t size = p->tot_len;
    const size_t copied =
        pbuf_copy_partial(p, message, static_cast<u16_t>(size < sizeof message ? size : sizeof message), 0);
    // Freed as soon as the bytes are copied, so the early returns below have nothing to release.
    pbuf_free(p);
    size_t reply_size = 0;
    uint8_t unicast[4] = {};
    const DhcpReplyTo to = dhcp_server_handle(&usb_network->dhcp_config, message, size > sizeof message ? size : copied,
                                              reply, &reply_size, unicast);
    if(to == DhcpReplyNone) return;
    struct pbuf* out = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(reply_size), PBUF_RAM);
    if(!out) return;
    pbuf_take(out, reply, static_cast<u16_t>(reply_size));
    ip_addr_t destination;
    // A client without an address yet cannot be reached by unicast, so the handler decides which
    // destination applies.
    if(to == DhcpReplyUnicast)
        IP_ADDR4(&destination, unicast[0], unicast[1], unicast[2], unicast[3]);
    else
        ip_addr_set_ip4_u32(&destination, IPADDR_BROADCAST);
    udp_sendto_if(pcb, out, &destination, DHCP_CLIENT_PORT, usb_network->netif);
    pbuf_free(out);
}

bool dhcp_server_start(UsbNetwork* usb_network) {
    struct udp_pcb* pcb = udp_new();
    if(!pcb) return false;
    // Lets this pcb send to the broadcast address where lwIP is built to check for it.
    ip_set_option(pcb, SOF_BROADCAST);
    udp_bind_netif(pcb, usb_network->netif); // only this interface's clients
    if(udp_bind(pcb, IP4_ADDR_ANY, DHCP_SERVER_PORT) != ERR_OK) {
        // A failed start leaves no pcb behind, so the caller can simply try again.
        udp_remove(pcb);
        return false;
    }
    udp_recv(pcb, dhcp_received, usb_network);
    usb_network->dhcp_pcb = pcb;
    return true;
}

// ---- Interface set-up, in the IP stack's thread ----

void http_txt(struct mdns_service* service, void*) {
    // The length 6 counts the characters of "path=/" without the terminating zero.
    if(mdns_resp_add_service_txtitem(service, "path=/", 6) != ERR_OK) {
        VUXO_LOG_E(TAG, "mdns add service txt failed");
    }
}

// Runs in lwIP's thread through tcpip_callback, as the raw API calls here require. The interface
// has to exist and be up before the DHCP server binds to it and mDNS announces it.
void usb_network_init_netif(void* context) {
    auto* usb_network = static_cast<UsbNetwork*>(context);
    const UsbNetworkAddress& a = settings.address;
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, a.ip.a, a.ip.b, a.ip.c, a.ip.d);
    IP4_ADDR(&mask, a.netmask.a, a.netmask.b, a.netmask.c, a.netmask.d);
    // No gateway on this interface: the gateway field of the settings is not used here.
    IP4_ADDR(&gw, 0, 0, 0, 0);
    // tcpip_input only posts the frame to lwIP's thread, which is what lets receive_frame call it
    // from the USB side.
    struct netif* netif = netif_add(&usb_network->netif_data, &ip, &mask, &gw, nullptr, netif_init_cb, tcpip_input);
    if(!netif) {
        VUXO_LOG_E(TAG, "cannot add the USB interface");
        return;
    }
    usb_network->netif = netif;
    // Up and link up through lwIP's calls, so that IGMP, ARP and mDNS hear of it.
    netif_set_up(netif);
    netif_set_link_up(netif);

    DhcpServerConfig& c = usb_network->dhcp_config;
    const uint8_t own[4] = {a.ip.a, a.ip.b, a.ip.c, a.ip.d};
    const uint8_t netmask[4] = {a.netmask.a, a.netmask.b, a.netmask.c, a.netmask.d};
    c.entry_count =
        dhcp_server_make_entries(own, netmask, kLeaseSeconds, usb_network->dhcp_entries, USB_NETWORK_DHCP_ENTRIES);
    memcpy(c.server, own, 4);
    memcpy(c.netmask, netmask, 4);
    c.domain = "usb";
    c.entries = usb_network->dhcp_entries;
    while(!dhcp_server_start(usb_network)) {
        sys_msleep(10);
    }

    // The responder must be initialised before an interface is added, and the service hangs on
    // that interface, so these calls keep their order.
    mdns_resp_init();
    mdns_resp_add_netif(netif, settings.hostname);
    mdns_resp_add_service(netif, "httpd", "_http", DNSSD_PROTO_TCP, 80, http_txt, nullptr);
    mdns_resp_announce(netif);

    // Bound to this interface's address: peers on Wi-Fi do not drive traffic through it.
    ip_addr_t local;
    ip_addr_copy_from_ip4(local, ip);
    lwiperf_start_tcp_server(&local, LWIPERF_TCP_PORT_DEFAULT, nullptr, nullptr);
}

void usb_irq(void*) {
    usb_device_irq(0);
}

// Trims by moving two bounds, since the text is const: "\r\nReady\r\n" gives start 2 and end 7 and
// logs the five characters between; "\r\n" alone gives an empty line.
void usb_log(const char* text, void*) {
    // Lines of the device layer end (and sometimes start) with "\r\n".
    size_t start = 0, end = strlen(text);
    while(start < end && (text[start] == '\r' || text[start] == '\n')) start++;
    while(end > start && (text[end - 1] == '\r' || text[end - 1] == '\n')) end--;
    VUXO_LOG_D("tUSB", "%.*s", static_cast<int>(end - start), text + start);
}

UsbNetwork* the_network = nullptr;

} // namespace

extern "C" {

const char* usb_network_settings_get_hostname(void) {
    return settings.hostname;
}
UsbNetworkAddress usb_network_settings_get_address(void) {
    return settings.address;
}
// This is the computer's end of the cable, not device_mac, which differs in its last bit.
const uint8_t* usb_network_settings_get_mac_address(void) {
    return vuxo_hal_version_get_usb_mac();
}

bool usb_network_is_dhcp_addr(UsbNetwork* network, const uint8_t addr[4]) {
    vuxo_check(network && addr);
    return dhcp_server_is_entry(&network->dhcp_config, addr);
}

int32_t usb_srv(void*) {
    settings_init();
    vuxo_record_open(RECORD_NETWORK);
    memcpy(device_mac, vuxo_hal_version_get_usb_mac(), 6);
    // Both ends of the link need different addresses: a last byte of 0x5A becomes 0x5B here, and
    // 0x5B becomes 0x5A.
    device_mac[5] ^= 0x01; // the computer takes the unchanged address
    auto* usb_network = static_cast<UsbNetwork*>(malloc(sizeof(UsbNetwork)));
    memset(usb_network, 0, sizeof *usb_network);
    the_network = usb_network;
    // Only queued, not waited for: USB may be running before the interface exists, and
    // receive_frame drops frames until then.
    tcpip_callback(usb_network_init_netif, usb_network);
    vuxo_record_create(RECORD_USB_NETWORK, usb_network);

    usb_device_set_log_callback(usb_log, nullptr);
    usb_device_set_descriptors(usb_srv_descriptors(), settings.hostname);
    usb_ncm_set_receive_callback(receive_frame, usb_network);
    vuxo_hal_usb_set_irq(usb_irq, nullptr);
    usb_device_init(0, UsbSpeedAuto);
    vuxo_thread_set_current_priority(VuxoThreadPriorityHigh);
    for(;;) {
        usb_device_task(VuxoWaitForever);
    }
    return 0;
}

} // extern "C"
