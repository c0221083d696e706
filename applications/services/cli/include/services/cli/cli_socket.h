/* The command shell on raw TCP port 23 of every interface: one shell per connection, in a thread
 * "CliSocketClient" of its own, bytes moved between the connection and the shell's pipe with flow
 * control both ways (what the shell has not read keeps the peer's window closed). Who may connect
 * follows the HTTP API's access policy (services/websrv/web_access_policy.h): in mode KeyRequired
 * the access key is asked before the shell starts, and a wrong one closes the connection. At most
 * two clients at once; a further one is told so and closed. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SOCKET_PORT 23
#define CLI_SOCKET_MAX_CLIENTS 2

/* Start-up hook: waits for the record "network", then sets up the listener in the IP stack. */
void cli_socket_on_system_start(void);

#ifdef __cplusplus
}
#endif
