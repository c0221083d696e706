/* Our hooks into lwIP (LWIP_HOOK_FILENAME) and the socket option they add.
 *
 * TAZU_SO_INPUT_NETIF (level SOL_SOCKET, an int): the interface a TCP connection's SYN arrived
 * on. Set to 1 on a TCP socket before it listens: each connection it accepts records the index
 * of that interface, which getsockopt on the accepted socket gives back (0: not recorded).
 * lwIP takes a packet for any of its addresses on any interface, so the local address a peer
 * reached never tells which interface it came in by.
 *
 * The same for a raw-API listener: tazu_lwip_record_input_netif on the pcb before tcp_listen,
 * tazu_lwip_input_netif on each pcb it accepts. Both under the core lock.
 *
 * Loopback: what lwIP sends to one of the device's own addresses waits on its interface's loop
 * list. Each release of the core lock hands a waiting list to the stack's thread, unless the
 * loop taker takes it first: called under the lock, in the releasing thread, with the list's
 * first packet (a packet's chain ends at the pbuf whose len is its tot_len), nonzero has that
 * thread deliver the list itself, and with it what the delivery sends on, before it lets go.
 * One taker for the program; set under the core lock. */
#pragma once

#define TAZU_SO_INPUT_NETIF 0x7A01

#ifdef __cplusplus
extern "C" {
#endif
struct tcp_pcb;
struct pbuf;
void tazu_lwip_record_input_netif(struct tcp_pcb* pcb);
/* The index of the interface, 0 when not recorded. */
int tazu_lwip_input_netif(struct tcp_pcb* pcb);
typedef int (*tazu_lwip_loop_taker)(const struct pbuf* first, void* context);
void tazu_lwip_set_loop_taker(tazu_lwip_loop_taker taker, void* context);
#ifdef __cplusplus
}
#endif

#ifdef LWIP_HDR_SOCKETS_H
#ifdef __cplusplus
extern "C" {
#endif
struct lwip_sock;
int tazu_lwip_setsockopt(struct lwip_sock* sock, int level, int optname, const void* optval, socklen_t optlen,
                         int* err);
int tazu_lwip_getsockopt(struct lwip_sock* sock, int level, int optname, void* optval, socklen_t* optlen, int* err);
#ifdef __cplusplus
}
#endif
#endif
