#pragma once
// The Linux permission manager. Linux has no privacy-permission database: it reports what the
// system really enforces, read through a SystemProbe (injectable for tests), and never reports a
// grant that it cannot observe.
//
//   accessibility, screen recording   X11: not gated (Authorized); Wayland: NotDetermined (the
//                                     desktop portal asks when used); no display: Unavailable
//   camera, microphone                a device that opens: Authorized; EACCES/EPERM: Denied;
//                                     no device: Unavailable
//   notifications                     org.freedesktop.Notifications owned on the session bus:
//                                     Authorized; otherwise Unavailable
//   file system read / write          access() on the home directory
//   speech, location, AppleScript     Unavailable (no such system service)
//   the others                        NotDetermined (nothing to ask)
#include <memory>
#include <optional>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "system-permissions/manager.hpp"

namespace system_permissions {

enum class DisplayServer { None, X11, Wayland };
enum class DeviceAccess { Absent, Accessible, Denied, Unknown };

// What the manager asks of the system. Calls are short and blocking.
class SystemProbe {
  public:
    virtual ~SystemProbe() = default;
    virtual DisplayServer display_server() = 0;
    virtual DeviceAccess camera() = 0;
    virtual DeviceAccess microphone() = 0;
    // nullopt: no session bus reachable.
    virtual std::optional<bool> notification_service_owned() = 0;
    // access() of the home directory for reading or writing; nullopt: no home directory.
    virtual std::optional<bool> home_accessible(bool write) = 0;
    // Starts the desktop's settings program for the kind, detached; the error is the reason.
    virtual base::Result<> open_settings(PermissionKind kind) = 0;
};

// The live system: WAYLAND_DISPLAY / DISPLAY, /dev/video*, /dev/snd capture devices, the session
// bus, HOME (else the account record), and the first installed settings program.
std::shared_ptr<SystemProbe> make_system_probe();

// Probes block (dbus-send, device nodes, the settings program's start): they run on the
// runtime's blocking pool, never on the event thread that the runner's relay shares.
class LinuxPermissionManager final : public PermissionManager {
  public:
    LinuxPermissionManager(std::shared_ptr<SystemProbe> probe, base::Runtime& rt)
        : probe_(std::move(probe)), rt_(&rt) {}

    std::vector<PermissionKind> supported_permissions() const override;
    boost::asio::awaitable<PermissionState> check(PermissionKind kind) override;
    boost::asio::awaitable<RequestResult> request(PermissionKind kind,
                                                  RequestOptions options) override;
    boost::asio::awaitable<std::expected<void, PermissionError>> open_settings(
        PermissionKind kind) override;

    // The state of one kind as the probe reports it now (the body of check()).
    PermissionState read_state(PermissionKind kind);

  private:
    std::shared_ptr<SystemProbe> probe_;
    base::Runtime* rt_;
};

}  // namespace system_permissions
