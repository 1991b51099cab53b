/*
 * Reports which desktop permissions a Linux process has, by testing the real resources: device
 * nodes, display variables, the session bus and the home directory. LiveProbe gathers those raw
 * facts, and read_state translates them into a PermissionState for the requested kind. The
 * coroutines check, request and open_settings push the probing through spawn_blocking, because it
 * opens files and runs programs. No result is cached here, so each call reads the system afresh.
 */
#include "system-permissions/linux_manager.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/process/child.hpp"
#include "base/process/command.hpp"
#include "base/process/env.hpp"
#include "base/process/which.hpp"
#include "base/util/home.hpp"

namespace system_permissions {

namespace {

// Order is preference: open_settings starts the first of these that is installed.
constexpr const char* kSettingsPrograms[] = {
    "gnome-control-center", "systemsettings",   "systemsettings5",
    "xfce4-settings-manager", "cinnamon-settings", "mate-control-center",
};

// A pattern without matches makes glob return non-zero, so it ends as an empty list, just like
// other glob failures. g starts zeroed, which leaves globfree a null list in that case.
std::vector<std::string> glob_paths(const char* pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i)
            out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

// The best access among the device nodes: one that opens (or is merely busy) wins.
DeviceAccess device_access(const char* pattern) {
    auto nodes = glob_paths(pattern);
    if (nodes.empty())
        return DeviceAccess::Absent;
    bool denied = false;
    for (const auto& node : nodes) {
        // O_NONBLOCK makes a sound device in use fail with EBUSY instead of waiting for it to
        // become free. O_CLOEXEC keeps the descriptor out of programs started meanwhile by other
        // threads.
        int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            return DeviceAccess::Accessible;
        }
        // A busy device was refused because someone is using it, not for lack of rights, so it
        // counts as accessible.
        if (errno == EBUSY)
            return DeviceAccess::Accessible;
        // Remembered rather than returned, since a later node may still open. With video0 refused
        // and video1 opening, the result is Accessible.
        if (errno == EACCES || errno == EPERM)
            denied = true;
    }
    // Denied needs at least one permission error. If the nodes failed just for other reasons,
    // access can't be judged and the result is Unknown.
    return denied ? DeviceAccess::Denied : DeviceAccess::Unknown;
}

class LiveProbe final : public SystemProbe {
  public:
    // Wayland is tested first because a Wayland session usually sets DISPLAY as well, for X
    // programs running through Xwayland. A variable that is set but empty counts as unset.
    DisplayServer display_server() override {
        auto& env = base::process_env();
        if (auto w = env.get("WAYLAND_DISPLAY"); w && !w->empty())
            return DisplayServer::Wayland;
        if (auto x = env.get("DISPLAY"); x && !x->empty())
            return DisplayServer::X11;
        return DisplayServer::None;
    }

    DeviceAccess camera() override { return device_access("/dev/video*"); }
    // ALSA names capture nodes with a final c and playback nodes with a final p, so speakers don't
    // count as a microphone.
    DeviceAccess microphone() override { return device_access("/dev/snd/pcmC*D*c"); }

    // Returns empty when the bus could not be asked, and false when it answered that nobody owns
    // the name.
    std::optional<bool> notification_service_owned() override {
        // Only an existing session bus: without an address dbus-send would try to start one.
        auto env = base::process_env().snapshot();
        if (auto it = env.find("DBUS_SESSION_BUS_ADDRESS"); it == env.end() || it->second.empty()) {
            auto runtime = env.find("XDG_RUNTIME_DIR");
            if (runtime == env.end() || runtime->second.empty())
                return std::nullopt;
            // The error_code overload keeps exists from throwing; a path that can't be examined is
            // treated as having no bus.
            std::error_code ec;
            const std::string bus = runtime->second + "/bus";
            if (!std::filesystem::exists(bus, ec))
                return std::nullopt;
            // Changes the snapshot handed to dbus-send, not this process's own environment.
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
        }
        base::ProcessSpec process_spec;
        process_spec.program = "dbus-send";
        // NameHasOwner asks the bus itself, so the query does not start a notification service.
        // dbus-send gives up after 2000 ms, well inside the 5 second limit on the whole run.
        process_spec.args = {"--session",
                     "--print-reply",
                     "--reply-timeout=2000",
                     "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.Notifications"};
        process_spec.env = std::move(env);
        auto out = base::run_command_blocking(std::move(process_spec), std::chrono::seconds(5));
        if (!out || !out->status.success())
            return std::nullopt;
        return out->out.find("boolean true") != std::string::npos;
    }

    std::optional<bool> home_accessible(bool write) override {
        auto home = base::home_dir();
        if (!home)
            return std::nullopt;
        // Asks for one right at a time: with write set, a home that is writable but not readable
        // still gives true.
        return ::access(home->c_str(), write ? W_OK : R_OK) == 0;
    }

    // The permission kind is ignored, so the program opens at its start page whatever was asked
    // for.
    base::Result<> open_settings(PermissionKind) override {
        for (const char* name : kSettingsPrograms) {
            auto program = base::which(name);
            if (!program)
                continue;
            std::fprintf(stderr, "[SystemPermissions] Opening settings: %s\n",
                         program->c_str());
            base::ProcessSpec process_spec;
            process_spec.program = program->string();
            process_spec.env = base::process_env().snapshot();
            process_spec.stdout_mode = base::Stdio::Null;
            process_spec.stderr_mode = base::Stdio::Null;
            // Serves just to provide the executor that spawn needs and is not run. It is declared
            // before child, so it is destroyed after it.
            boost::asio::io_context io;
            auto child = base::spawn(io.get_executor(), process_spec);
            // A failed start ends the search; later names are tried only when earlier ones are not
            // installed.
            if (!child)
                return std::unexpected(child.error());
            // Dropped unwaited: the settings program runs on its own, the background reaper
            // collects it.
            return {};
        }
        return base::fail("no desktop settings program is installed");
    }
};

// For an authorised state, granted_at is the moment of this reading, so it changes from one check
// to the next.
PermissionState state(PermissionKind kind, PermissionStatus status, bool can_request) {
    PermissionState s;
    s.permission = kind;
    s.status = status;
    s.can_request = can_request;
    if (status == PermissionStatus::Authorized)
        s.granted_at = std::chrono::system_clock::now();
    return s;
}

// Unknown is the one device result that leaves can_request true, because it neither proves nor
// rules out access.
PermissionState from_device(PermissionKind kind, DeviceAccess access) {
    switch (access) {
        case DeviceAccess::Accessible:
            return state(kind, PermissionStatus::Authorized, false);
        case DeviceAccess::Denied:
            return state(kind, PermissionStatus::Denied, false);
        case DeviceAccess::Absent:
            return state(kind, PermissionStatus::Unavailable, false);
        case DeviceAccess::Unknown:
            break;
    }
    return state(kind, PermissionStatus::NotDetermined, true);
}

// Anything but camera gets the microphone text, so callers must pass one of these two kinds, as
// request does.
std::optional<std::string> device_guide(PermissionKind kind) {
    if (kind == PermissionKind::camera)
        return "Grant the user access to /dev/video* (for example through the video group)";
    return "Grant the user access to /dev/snd (for example through the audio group)";
}

}  // namespace

std::shared_ptr<SystemProbe> make_system_probe() {
    return std::make_shared<LiveProbe>();
}

std::shared_ptr<PermissionManager> new_permission_manager(base::Runtime& rt) {
    return std::make_shared<LinuxPermissionManager>(make_system_probe(), rt);
}

// A narrower list than read_state handles: the remaining kinds still get an answer there, either
// Unavailable or NotDetermined.
std::vector<PermissionKind> LinuxPermissionManager::supported_permissions() const {
    return {PermissionKind::accessibility,    PermissionKind::screen_recording,
            PermissionKind::microphone,       PermissionKind::camera,
            PermissionKind::notifications,    PermissionKind::file_system_read,
            PermissionKind::file_system_write};
}

// Blocks while it opens devices or waits for dbus-send, so the coroutines call it through
// spawn_blocking. The switch has no default, which lets compiler warnings point out a newly added
// kind.
PermissionState LinuxPermissionManager::read_state(PermissionKind kind) {
    using S = PermissionStatus;
    switch (kind) {
        case PermissionKind::accessibility:
        case PermissionKind::screen_recording:
            // X11 lets clients read the screen and send input without asking, hence Authorized.
            // Under Wayland the desktop decides at the time of use, so the answer stays open.
            switch (probe_->display_server()) {
                case DisplayServer::X11:
                    return state(kind, S::Authorized, false);
                case DisplayServer::Wayland:
                    return state(kind, S::NotDetermined, true);
                case DisplayServer::None:
                    break;
            }
            return state(kind, S::Unavailable, false);
        case PermissionKind::camera:
            return from_device(kind, probe_->camera());
        case PermissionKind::microphone:
            return from_device(kind, probe_->microphone());
        case PermissionKind::notifications: {
            auto owned = probe_->notification_service_owned();
            // No answer from the bus and no owner of the name both become Unavailable; this kind
            // is not reported as Denied.
            return state(kind, owned.value_or(false) ? S::Authorized : S::Unavailable, false);
        }
        case PermissionKind::file_system_read:
        case PermissionKind::file_system_write: {
            auto ok = probe_->home_accessible(kind == PermissionKind::file_system_write);
            // An empty result means the home directory is unknown, which is kept apart from a home
            // that exists but refuses access.
            if (!ok)
                return state(kind, S::Unavailable, false);
            return state(kind, *ok ? S::Authorized : S::Denied, false);
        }
        case PermissionKind::speech_recognition:
        case PermissionKind::location:
        case PermissionKind::apple_script:
            return state(kind, S::Unavailable, false);
        case PermissionKind::mirel_code:
        case PermissionKind::claude_code:
        case PermissionKind::clipboard:
        case PermissionKind::keyboard_monitoring:
        case PermissionKind::network:
            break;
    }
    return state(kind, S::NotDetermined, true);
}

boost::asio::awaitable<PermissionState> LinuxPermissionManager::check(PermissionKind kind) {
    // The lambda holds a raw this pointer, so the manager must stay alive until the awaited work
    // is done.
    auto probe = [this, kind] { return read_state(kind); };
    co_return co_await rt_->spawn_blocking(probe);
}

// Nothing on Linux shows a prompt that grants these: a request reads the real state again and
// explains what is missing.
boost::asio::awaitable<RequestResult> LinuxPermissionManager::request(PermissionKind kind,
                                                                      RequestOptions) {
    auto probe = [this, kind] { return read_state(kind); };
    PermissionState now = co_await rt_->spawn_blocking(probe);
    RequestResult r;
    r.permission = kind;
    r.status = now.status;
    r.granted = now.status == PermissionStatus::Authorized;
    // A granted result leaves here without an error message or a settings guide.
    if (r.granted)
        co_return r;
    switch (now.status) {
        case PermissionStatus::Denied:
            r.error_message = "Denied";
            // Besides the two devices, read_state gives Denied just for the file system kinds,
            // which is why the other branch speaks of the home directory.
            if (kind == PermissionKind::camera || kind == PermissionKind::microphone)
                r.settings_guide = device_guide(kind);
            else
                r.settings_guide = "Check the permissions of the home directory";
            break;
        case PermissionStatus::Unavailable:
            r.error_message = "Not available on this system";
            break;
        // From read_state this can only be NotDetermined: a Wayland session, a device that gave no
        // clear answer, or a kind with no check.
        default:
            if (kind == PermissionKind::accessibility || kind == PermissionKind::screen_recording) {
                r.error_message = "The desktop asks through its portal when the feature is used";
                r.settings_guide = "System Settings > Privacy";
            } else {
                r.error_message = "Not implemented";
            }
            break;
    }
    co_return r;
}

boost::asio::awaitable<std::expected<void, PermissionError>> LinuxPermissionManager::open_settings(
    PermissionKind kind) {
    // Looking up and starting a program may block, so this also runs away from the coroutine's
    // executor.
    auto open = [this, kind] { return probe_->open_settings(kind); };
    auto opened = co_await rt_->spawn_blocking(open);
    if (!opened) {
        std::fprintf(stderr, "[SystemPermissions] open command failed: %s\n",
                     opened.error().message.c_str());
        // The probe's message is carried on inside SettingsOpenFailed, so the caller can tell a
        // missing settings program from a failed start.
        co_return std::unexpected(
            PermissionError{PermissionError::SettingsOpenFailed{opened.error().message}});
    }
    co_return std::expected<void, PermissionError>{};
}

}  // namespace system_permissions
