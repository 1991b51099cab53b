#include "agent_runner/http_server/peer_user.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/util/read_file.hpp"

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

std::optional<uid_t> loopback_client_uid(const sockaddr_in& server, const sockaddr_in& client) {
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

}  // namespace agent_runner::http_server
