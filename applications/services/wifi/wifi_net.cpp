// The IP interface "WL": Ethernet frames between the IP stack and the co-processor on WifiData,
// one frame per intercom frame, with a static address or one from DHCP.
#include "wifi_i.h"

#include <lwip/dhcp.h>
#include <lwip/etharp.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <netif/ethernet.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#define RECORD_USB_NETWORK "usb_network"

namespace {

constexpr const char* kTag = "WifiSrv";
constexpr size_t kMaxFrame = 14 + WIFI_MTU;

err_t link_output(struct netif* netif, struct pbuf* p) {
    auto* wifi = static_cast<Wifi*>(netif->state);
    // The stack keeps each outgoing frame in one buffer; the pad never goes on the wire.
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_OK;
    if(p->len != p->tot_len || p->tot_len > kMaxFrame) {
        VUXO_LOG_W(kTag, "Frame of %u bytes not sent", static_cast<unsigned>(p->tot_len));
        result = ERR_IF;
    } else if(intercom_tx(wifi->intercom_ch_data, p->payload, p->tot_len, WIFI_TX_TIMEOUT_MS) != p->tot_len) {
        VUXO_LOG_W(kTag, "intercom_tx timeout or incomplete send");
        result = ERR_IF;
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}

// In the intercom's receive thread: one copy into a pool buffer, then the stack's thread.
void frame_received(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    struct netif* netif = wifi->netif;
    if(size == 0 || size > kMaxFrame) return;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + ETH_PAD_SIZE), PBUF_POOL);
    if(!p) {
        VUXO_LOG_E(kTag, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    pbuf_remove_header(p, ETH_PAD_SIZE);
    pbuf_take(p, data, static_cast<u16_t>(size));
    pbuf_add_header(p, ETH_PAD_SIZE);
    const err_t err = netif->input(p, netif);
    if(err != ERR_OK) {
        VUXO_LOG_W(kTag, "netif->input failed with error: %d", err);
        pbuf_free(p);
    }
}

err_t netif_init_cb(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = WIFI_MTU;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = link_output;
    return ERR_OK;
}

// In the stack's thread: DHCP has bound an address.
void status_changed(struct netif* netif) {
    if(!dhcp_supplied_address(netif)) return;
    netif_set_status_callback(netif, nullptr);
    vuxo_semaphore_release(static_cast<Wifi*>(netif->state)->dhcp_semaphore);
}

void copy_address(const ip4_addr_t* from, WifiIpv4* to) {
    memcpy(to->bytes, &from->addr, 4);
}

void to_address(const WifiIpv4& from, ip4_addr_t* to) {
    memcpy(&to->addr, from.bytes, 4);
}

} // namespace

extern "C" {

void wifi_net_init(Wifi* wifi, const uint8_t mac[6]) {
    // The USB interface is added first.
    vuxo_record_open(RECORD_USB_NETWORK);
    wifi->netif = static_cast<struct netif*>(malloc(sizeof(struct netif)));
    memset(wifi->netif, 0, sizeof *wifi->netif);
    ip4_addr_t any;
    ip4_addr_set_zero(&any);
    LOCK_TCPIP_CORE();
    vuxo_check(netif_add(wifi->netif, &any, &any, &any, wifi, netif_init_cb, tcpip_input));
    netif_set_default(wifi->netif);
    wifi->netif->hwaddr_len = 6;
    memcpy(wifi->netif->hwaddr, mac, 6);
    UNLOCK_TCPIP_CORE();
    VUXO_LOG_D(kTag, "Interface WL, MAC %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    wifi->intercom_ch_data = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, frame_received, wifi);
}

bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config) {
    struct netif* netif = wifi->netif;
    const bool dynamic = ip_config->mgmt == WifiIpManagementDynamic;
    // A release left from an earlier wait is no answer to this one.
    vuxo_semaphore_acquire(wifi->dhcp_semaphore, 0);
    LOCK_TCPIP_CORE();
    if(!dynamic) {
        ip4_addr_t address, mask, gateway;
        to_address(ip_config->ip4.address, &address);
        to_address(ip_config->ip4.mask, &mask);
        to_address(ip_config->ip4.gateway, &gateway);
        netif_set_addr(netif, &address, &mask, &gateway);
    }
    netif_set_link_up(netif);
    netif_set_up(netif);
    if(dynamic) {
        // The callback before the client starts, in one hold of the lock; the wait is outside
        // it, or the stack's thread could never handle the server's answer.
        netif_set_status_callback(netif, status_changed);
        vuxo_check(dhcp_start(netif) == ERR_OK);
    }
    UNLOCK_TCPIP_CORE();
    if(!dynamic) return true;
    VUXO_LOG_I(kTag, "Waiting for IP configuration");
    if(vuxo_semaphore_acquire(wifi->dhcp_semaphore, vuxo_ms_to_ticks(WIFI_DHCP_TIMEOUT_MS)) == VuxoStatusOk)
        return true;
    LOCK_TCPIP_CORE();
    netif_set_status_callback(netif, nullptr);
    UNLOCK_TCPIP_CORE();
    VUXO_LOG_E(kTag, "Failed to receive IP configuration");
    return false;
}

void wifi_net_down(Wifi* wifi) {
    struct netif* netif = wifi->netif;
    ip4_addr_t any;
    ip4_addr_set_zero(&any);
    LOCK_TCPIP_CORE();
    netif_set_status_callback(netif, nullptr);
    dhcp_release_and_stop(netif);
    netif_set_down(netif);
    netif_set_link_down(netif);
    netif_set_addr(netif, &any, &any, &any);
    UNLOCK_TCPIP_CORE();
}

void wifi_net_read_config(Wifi* wifi, WifiIpConfig* out) {
    memset(out, 0, sizeof *out);
    LOCK_TCPIP_CORE();
    const struct netif* netif = wifi->netif;
    out->type = WifiIpTypeV4;
    out->mgmt = dhcp_supplied_address(netif) ? WifiIpManagementDynamic : WifiIpManagementStatic;
    copy_address(netif_ip4_addr(netif), &out->ip4.address);
    copy_address(netif_ip4_netmask(netif), &out->ip4.mask);
    copy_address(netif_ip4_gw(netif), &out->ip4.gateway);
    UNLOCK_TCPIP_CORE();
}

} // extern "C"
