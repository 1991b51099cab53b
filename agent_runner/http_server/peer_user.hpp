#pragma once
// Which local user a loopback TCP client runs as. The API starts programs as the desktop user, so
// only that user's own processes may drive it. The kernel lists every TCP socket of this network
// namespace with its owner's uid in /proc/net/tcp and /proc/net/tcp6; the client's socket is the
// one whose local end is our peer and whose remote end is us.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace agent_runner::http_server {

// An IPv4 endpoint as the kernel's tables write it ("0100007F:1F90" on little-endian hosts), and
// the same endpoint as an IPv4-mapped IPv6 one (for clients that connected through an AF_INET6
// socket, listed in /proc/net/tcp6).
std::string proc_net_endpoint(const sockaddr_in& address);
std::string proc_net_endpoint_mapped(const sockaddr_in& address);

// The uid column of the row whose local and remote addresses are the given texts; nullopt when no
// row matches or the text is not such a table.
std::optional<uid_t> find_socket_owner(std::string_view table, std::string_view local,
                                       std::string_view remote);

// Opens the diagnostics socket that every later kernel_socket_owner shares (the server calls it
// when it starts), so that a lookup needs no new descriptor when a flood has taken them all.
void reserve_owner_lookup();

// The owner of the client socket connected to `server` from `client`, asked of the kernel's socket
// diagnostics for that one socket (`family` AF_INET, or AF_INET6 for an IPv4-mapped client);
// nullopt when there is no such socket or the kernel does not answer.
std::optional<uid_t> kernel_socket_owner(const sockaddr_in& server, const sockaddr_in& client,
                                        int family);

// The owner of the client socket connected to `server` from `client` as the kernel's socket
// diagnostics give it (either family); nullopt when they do not answer. Cheap.
std::optional<uid_t> kernel_client_uid(const sockaddr_in& server, const sockaddr_in& client);
// The same looked up in both /proc tables, every socket of the system read and scanned (a miss is
// read again, rows can be skipped while sockets change): for a blocking pool.
std::optional<uid_t> table_client_uid(const sockaddr_in& server, const sockaddr_in& client);

// kernel_client_uid, else table_client_uid; nullopt when it cannot be found (the client gone).
std::optional<uid_t> loopback_client_uid(const sockaddr_in& server, const sockaddr_in& client);

}  // namespace agent_runner::http_server
