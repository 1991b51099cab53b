/*
 * Answers the page's permission commands with JSON records and relays permission changes as
 * events. Commands that take a permission name parse it before anything else, so an unknown name
 * fails without creating a manager; then they take the shared manager from PermissionsState, await
 * it and shape its answer. Monitoring runs apart on MonitorState: starting creates or reuses one
 * monitor and spawns a coroutine that turns its broadcast changes into events, and stopping ends
 * the monitor before that coroutine is cancelled.
 */
#include "zudad-ozizu-zavavu/system/permission_commands.hpp"

#include "base/async/runtime.hpp"
#include "base/util/time.hpp"

namespace zudad {

namespace sp = system_permissions;
// Records keep their keys in order up to the page.
using RecordJson = nlohmann::ordered_json;

namespace {

// For kinds that come from the manager or the monitor. permission_check and permission_request
// echo the caller's own text in lower case instead, so the two spellings need not match.
std::string listed_name(sp::PermissionKind kind) {
    return sp::to_lower_unicode(sp::display_name(kind));
}

RecordJson optional_text(const std::optional<std::string>& s) {
    return s ? RecordJson(*s) : RecordJson(nullptr);
}

// Both parameters are taken by value because the coroutine outlives the permission_monitor_start
// call that spawned it.
boost::asio::awaitable<void> forward_permission_changes(
    EventEmitter emit, base::BroadcastReceiver<sp::PermissionChange> changes) {
    for (;;) {
        auto change = co_await changes.recv();
        if (!change)
            co_return;  // closed, or fell too far behind
        const auto& [kind, state] = *change;
        emit("permission_change", RecordJson{{"permission", listed_name(kind)},
                                            {"status", sp::status_name(state.status)},
                                            {"can_request", state.can_request}});
    }
}

}  // namespace

// The name goes out exactly as passed, so lower-casing is the caller's job.
RecordJson permission_state_dto(std::string permission, const sp::PermissionState& state) {
    return RecordJson{
        {"permission", std::move(permission)},
        {"status", sp::status_name(state.status)},
        {"can_request", state.can_request},
        {"granted_at", state.granted_at ? RecordJson(base::format_rfc3339_offset(*state.granted_at))
                                        : RecordJson(nullptr)}};
}

boost::asio::awaitable<std::shared_ptr<sp::PermissionManager>> permission_manager(
    PermissionsState& state) {
    // Held across both the test and the factory call: a second first-time caller waits here and
    // then finds the manager set. It guards creation only; calls on the returned manager run
    // outside it.
    auto guard = co_await state.mutex.lock();
    if (!state.manager)
        state.manager = state.factory();
    co_return state.manager;
}

boost::asio::awaitable<base::Result<RecordJson>> permission_check(PermissionsState& state,
                                                                 std::string permission) {
    auto kind = sp::parse_permission_kind(permission);
    if (!kind)
        co_return std::unexpected(kind.error());
    auto manager = co_await permission_manager(state);
    auto checked = co_await manager->check(*kind);
    co_return permission_state_dto(sp::to_lower_unicode(permission), checked);
}

boost::asio::awaitable<base::Result<RecordJson>> permission_request(PermissionsState& state,
                                                                   std::string permission,
                                                                   bool interactive) {
    auto kind = sp::parse_permission_kind(permission);
    if (!kind)
        co_return std::unexpected(kind.error());
    auto manager = co_await permission_manager(state);
    sp::RequestOptions options;
    options.interactive = interactive;
    // 30 seconds.
    options.timeout_ms = 30'000;
    options.wait_for_answer = true;
    auto r = co_await manager->request(*kind, options);
    // A refusal is still a successful result, with "granted" false and the optional texts null
    // when absent; the error path is for names that do not parse.
    co_return RecordJson{{"permission", sp::to_lower_unicode(permission)},
                        {"granted", r.granted},
                        {"status", sp::status_name(r.status)},
                        {"error_message", optional_text(r.error_message)},
                        {"settings_guide", optional_text(r.settings_guide)}};
}

boost::asio::awaitable<base::Result<RecordJson>> permission_open_settings(PermissionsState& state,
                                                                         std::string permission) {
    auto kind = sp::parse_permission_kind(permission);
    if (!kind)
        co_return std::unexpected(kind.error());
    auto manager = co_await permission_manager(state);
    auto opened = co_await manager->open_settings(*kind);
    if (!opened)
        co_return base::fail(opened.error().display());
    co_return RecordJson(nullptr);
}

boost::asio::awaitable<RecordJson> permission_list(PermissionsState& state) {
    auto manager = co_await permission_manager(state);
    RecordJson out = RecordJson::array();
    // The checks are awaited one after another, so the array keeps the manager's order.
    for (auto kind : manager->supported_permissions()) {
        auto checked = co_await manager->check(kind);
        out.push_back(permission_state_dto(listed_name(kind), checked));
    }
    co_return out;
}

boost::asio::awaitable<RecordJson> permission_requirements(PermissionsState& state) {
    auto manager = co_await permission_manager(state);
    RecordJson out = RecordJson::array();
    // The order here is the order of the answer. A name the parser rejects is left out, so the
    // array can hold fewer than three records.
    for (const char* name : {"screen_recording", "accessibility", "microphone"}) {
        auto kind = sp::parse_permission_kind(name);
        if (!kind)
            continue;
        auto checked = co_await manager->check(*kind);
        out.push_back(permission_state_dto(name, checked));
    }
    co_return out;
}

boost::asio::awaitable<base::Result<RecordJson>> permission_monitor_start(
    MonitorState& state, boost::asio::any_io_executor ex, EventEmitter emit) {
    std::shared_ptr<sp::PermissionMonitor> monitor;
    {
        auto guard = co_await state.monitor_mutex.lock();
        // The executor and the interval are read only at creation. A later start reuses this
        // monitor with its first values, while its forwarder runs on the executor just passed.
        if (!state.monitor)
            state.monitor = std::make_shared<sp::PollingPermissionMonitor>(ex, state.factory(),
                                                                           state.interval);
        monitor = state.monitor;
    }
    auto started = co_await monitor->start();
    // A failed start returns before the forwarder is touched, so an earlier one stays as it was.
    if (!started)
        co_return base::fail(started.error().display());
    base::CancellationToken token;
    // subscribe() runs here, not when the coroutine first resumes, so the new receiver exists
    // before the old forwarder is cancelled below and the switch leaves no gap.
    base::spawn(ex, forward_permission_changes(std::move(emit), monitor->subscribe()), token);
    auto guard = co_await state.forwarder_mutex.lock();
    if (state.forwarder)
        state.forwarder->cancel();
    state.forwarder = token;
    co_return RecordJson(nullptr);
}

// Does nothing before a first start. The monitor object stays for the next start, which subscribes
// anew.
boost::asio::awaitable<void> permission_monitor_stop(MonitorState& state) {
    {
        // Held while stop() is awaited, so a start arriving meanwhile gets the monitor only once
        // it has stopped.
        auto guard = co_await state.monitor_mutex.lock();
        if (state.monitor)
            co_await state.monitor->stop();
    }
    auto guard = co_await state.forwarder_mutex.lock();
    if (state.forwarder)
        state.forwarder->cancel();
    state.forwarder.reset();
}

}  // namespace zudad
