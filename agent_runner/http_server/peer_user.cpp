#include "agent_runner/http_server/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/util/read_file.hpp"
#include "base/util/unique_fd.hpp"

namespace agent_runner::http_server {
namespace {

// The kernel prints each 32-bit word of the address as a host-order number.
std::string word_hex(const void* four_bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, four_bytes, sizeof word);
    return fmt::format("{:08X}", word);
}

std::string port_hex(const sockaddr_in& a) {
    return fmt::format("{:04X}", ntohs(a.sin_port));
}

std::string_view next_field(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    std::size_t end = start;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t')
        ++end;
    const std::string_view field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

std::optional<std::string> read_small_file(const char* path) {
    base::ReadFileOptions options;
    options.max_bytes = 64u << 20;  // far past any real table
    options.truncate = true;
    auto text = base::read_file_bounded(path, options);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::string proc_net_endpoint(const sockaddr_in& address) {
    return word_hex(&address.sin_addr.s_addr) + ":" + port_hex(address);
}

std::string proc_net_endpoint_mapped(const sockaddr_in& address) {
    const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return word_hex(prefix) + word_hex(prefix + 4) + word_hex(prefix + 8) +
           word_hex(&address.sin_addr.s_addr) + ":" + port_hex(address);
}

std::optional<uid_t> find_socket_owner(std::string_view table, std::string_view local,
                                       std::string_view remote) {
    while (!table.empty()) {
        const std::size_t eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        (void)next_field(line);
        if (next_field(line) != local || next_field(line) != remote)
            continue;
        for (int skip = 0; skip < 4; ++skip)
            (void)next_field(line);
        const std::string_view uid_text = next_field(line);
        uid_t uid = 0;
        const auto [end, ec] =
            std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
        if (ec != std::errc() || end != uid_text.data() + uid_text.size() || uid_text.empty())
            return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

namespace {

std::optional<uid_t> proc_net_uid(const sockaddr_in& server, const sockaddr_in& client) {
    if (auto v4 = read_small_file("/proc/net/tcp")) {
        if (auto uid = find_socket_owner(*v4, proc_net_endpoint(client), proc_net_endpoint(server)))
            return uid;
    }
    if (auto v6 = read_small_file("/proc/net/tcp6")) {
        return find_socket_owner(*v6, proc_net_endpoint_mapped(client),
                                 proc_net_endpoint_mapped(server));
    }
    return std::nullopt;
}

}  // namespace

// Asks the kernel for exactly the socket whose local end is `client` and whose remote end is
// `server` (as AF_INET, or as IPv4-mapped AF_INET6). Unlike a read of /proc/net/tcp, which is
// produced piecewise and can skip rows while other sockets come and go, this lookup cannot miss a
// socket that exists.
namespace {

base::UniqueFd open_diag_socket() {
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd) {
        const timeval limit{.tv_sec = 1, .tv_usec = 0};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// One diagnostics socket kept open from the server's start: when a flood of connections has
// taken every descriptor, a lookup that needed a new one would turn our own user away.
struct ReservedDiagSocket {
    std::mutex mu;
    base::UniqueFd fd;
    std::uint32_t seq = 0;
};

ReservedDiagSocket& reserved_diag_socket() {
    static auto* reserved = new ReservedDiagSocket();  // never destroyed: used until exit
    return *reserved;
}

}  // namespace

void reserve_owner_lookup() {
    auto& r = reserved_diag_socket();
    std::lock_guard lock(r.mu);
    if (!r.fd)
        r.fd = open_diag_socket();
}

std::optional<uid_t> kernel_socket_owner(const sockaddr_in& server, const sockaddr_in& client,
                                        int family) {
    auto& reserved = reserved_diag_socket();
    std::unique_lock lock(reserved.mu);
    // Replies are matched by sequence number: a late answer to an earlier, timed-out question
    // on the shared socket is skipped.
    const std::uint32_t seq = ++reserved.seq;
    base::UniqueFd own;
    int fd = reserved.fd.get();
    if (fd < 0) {
        lock.unlock();
        own = open_diag_socket();
        if (!own)
            return std::nullopt;
        fd = own.get();
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = client.sin_port;
    id.idiag_dport = server.sin_port;
    const std::size_t word = family == AF_INET ? 0 : 3;
    if (family != AF_INET) {
        id.idiag_src[2] = htonl(0xffff);
        id.idiag_dst[2] = htonl(0xffff);
    }
    id.idiag_src[word] = client.sin_addr.s_addr;
    id.idiag_dst[word] = server.sin_addr.s_addr;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        for (int stale = 0; stale < 8; ++stale) {
            ssize_t n = -1;
            do {
                n = ::recv(fd, answer, sizeof answer, 0);
            } while (n < 0 && errno == EINTR);
            auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
            if (n <= 0 || !NLMSG_OK(reply, static_cast<unsigned>(n)))
                break;
            if (reply->nlmsg_seq != seq)
                continue;
            if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                if (found->id.idiag_sport == client.sin_port &&
                    found->id.idiag_dport == server.sin_port)
                    uid = found->idiag_uid;
            }
            break;
        }
    }
    return uid;
}

std::optional<uid_t> kernel_client_uid(const sockaddr_in& server, const sockaddr_in& client) {
    for (const int family : {AF_INET, AF_INET6}) {
        if (auto uid = kernel_socket_owner(server, client, family))
            return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> table_client_uid(const sockaddr_in& server, const sockaddr_in& client) {
    // A row can be skipped while other sockets change, so a miss is read again before it counts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto uid = proc_net_uid(server, client))
            return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_client_uid(const sockaddr_in& server, const sockaddr_in& client) {
    if (auto uid = kernel_client_uid(server, client))
        return uid;
    return table_client_uid(server, client);
}

}  // namespace agent_runner::http_server
