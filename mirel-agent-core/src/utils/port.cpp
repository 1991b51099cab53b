/*
 * Probes a port by binding and listening on loopback, then closes the socket at once; nothing
 * stays reserved, so another process may take the port before the caller does.
 */
#include "mirel-agent-core/src/utils/port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirel_agent_core {

bool is_port_available(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Without this, old connections in TIME_WAIT could make a free port look taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

}  // namespace mirel_agent_core
