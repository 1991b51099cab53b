/*
 * Batches are plain loops over the virtual single-kind calls, each awaited before the next starts,
 * so result i belongs to kind i and an empty list gives an empty result.
 */
#include "system-permissions/manager.hpp"

namespace system_permissions {

boost::asio::awaitable<std::vector<PermissionState>> PermissionManager::check_many(
    std::vector<PermissionKind> kinds) {
    std::vector<PermissionState> out;
    out.reserve(kinds.size());
    for (auto kind : kinds)
        out.push_back(co_await check(kind));
    co_return out;
}

boost::asio::awaitable<std::vector<RequestResult>> PermissionManager::request_many(
    std::vector<PermissionKind> kinds, RequestOptions options) {
    std::vector<RequestResult> out;
    out.reserve(kinds.size());
    for (auto kind : kinds)
        out.push_back(co_await request(kind, options));
    co_return out;
}

}  // namespace system_permissions
