/* lwIP options of the firmware: an OS build (own thread, core locking), IPv4 with DHCP client,
 * DNS, IGMP and mDNS, sockets and netconn, the loopback interface and statistics. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
unsigned int lwip_glue_random(void);
#ifdef __cplusplus
}
#endif

/* ---- Operating system ---- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
/* The release hands waiting loopback output on (tazu_lwip_hooks.h). */
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 8192
#define TCPIP_THREAD_PRIO 0
#define TCPIP_MBOX_SIZE 32
#define DEFAULT_THREAD_STACKSIZE 4096
#define DEFAULT_RAW_RECVMBOX_SIZE 8
#define DEFAULT_UDP_RECVMBOX_SIZE 16
#define DEFAULT_TCP_RECVMBOX_SIZE 16
#define DEFAULT_ACCEPTMBOX_SIZE 8
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_NETCONN_THREAD_SEM_GET() sys_arch_netconn_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() sys_arch_netconn_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() sys_arch_netconn_sem_free()
#define LWIP_RAND() ((u32_t)lwip_glue_random())

/* ---- Memory: lwIP keeps its own heap and pools ---- */
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
/* The pointer size: pool items hold pointers (4 on the device, 8 in a 64-bit build). */
#define MEM_ALIGNMENT __SIZEOF_POINTER__
#define MEM_SIZE (64 * 1024)
#define MEMP_NUM_PBUF 32
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_UDP_PCB 12
#define MEMP_NUM_TCP_PCB 20
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_TCP_SEG 64
#define MEMP_NUM_NETBUF 16
#define MEMP_NUM_NETCONN 32
#define MEMP_NUM_SELECT_CB 8
#define MEMP_NUM_TCPIP_MSG_API 16
#define MEMP_NUM_TCPIP_MSG_INPKT 32
#define MEMP_NUM_NETDB 4
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 16) /* mDNS's timers come on top */
#define PBUF_POOL_SIZE 32
#define PBUF_POOL_BUFSIZE (1514 + 2 + 16) /* a whole Ethernet frame and the pad: no chains */

/* ---- Link and interfaces ---- */
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define ETH_PAD_SIZE 2
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_HAVE_LOOPIF 1
#define LWIP_NETIF_LOOPBACK 1
/* Loop lists are handed to the stack's thread by the core lock's release, not by each output
 * (tazu_lwip_hooks.h). */
#define LWIP_NETIF_LOOPBACK_MULTITHREADING 0
#define LWIP_LOOPBACK_MAX_PBUFS 32
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_API 1
#define LWIP_NUM_NETIF_CLIENT_DATA 2

/* ---- IPv4 services ---- */
#define LWIP_DHCP 1
/* Address conflict detection adds seconds to every lease; the two links are point to point
 * (USB) or behind the co-processor's own network, so it is left out. */
#define LWIP_DHCP_DOES_ACD_CHECK 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 1
#define LWIP_DNS 1
#define DNS_MAX_SERVERS 2
#define LWIP_MDNS_RESPONDER 1
#define MDNS_MAX_SERVICES 2
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_BROADCAST_PBUF 1

/* ---- TCP ---- */
#define LWIP_TCP 1
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
/* A socket holds what a server thread hands it in one pass (netkit's send buffer, 8 KiB) and
 * more: the stack's thread then sends on by itself as ACKs come, where a smaller buffer wakes
 * the server thread for every few segments. A ceiling from the heap, not reserved memory. */
#define TCP_SND_BUF (8 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_LISTEN_BACKLOG 1
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_CALLBACK_API 1

/* The interface an accepted connection's SYN arrived on (tazu_lwip_hooks.h). */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
#define LWIP_HOOK_FILENAME "tazu_lwip_hooks.h"
#define LWIP_HOOK_SOCKETS_SETSOCKOPT(s, sock, level, optname, optval, optlen, err) \
    tazu_lwip_setsockopt(sock, level, optname, optval, optlen, err)
#define LWIP_HOOK_SOCKETS_GETSOCKOPT(s, sock, level, optname, optval, optlen, err) \
    tazu_lwip_getsockopt(sock, level, optname, optval, optlen, err)

/* ---- Sequential and socket interfaces ---- */
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 1
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVBUF 1
#define SO_REUSE 1
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

/* ---- Statistics and diagnostics ---- */
#define LWIP_STATS 1
#define SYS_STATS 1
#define LWIP_STATS_DISPLAY 0
