#pragma once
// The LAN proxy tunnel client: a child that connects to the platform's proxy server with the
// client key. It carries its mark (sidecar_mark.hpp), so what an earlier run of the application
// left running (it was killed) is ended by the next stop or start.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "mirel-agent-core/src/service/sidecar_service.hpp"

namespace mirel_agent_core {

struct LanproxyConfig {
    std::string bin_path = "mirel-lanproxy";
    std::string server_host = "127.0.0.1";
    std::string client_key = "abc_wxyz";  // a placeholder; a start always brings the real key
    std::uint16_t server_port = 60003;

    static LanproxyConfig defaults() { return {}; }
};

// The host without surrounding white space and one leading "https://" or "http://".
std::string strip_url_scheme(std::string_view host);

class LanproxyService final : public SidecarService {
  public:
    // `data_dir`: the installation the manager serves (its mark).
    LanproxyService(base::Runtime& rt, const StopTimings& stops, const StartTimings& starts,
                    LanproxyConfig config, std::optional<std::string> data_dir = std::nullopt);

    // The configuration the manager was built with; never changed.
    const LanproxyConfig& config() const noexcept { return *config_; }

    // Running, with its pid, while the slot holds a child that has not exited.
    boost::asio::awaitable<ServiceInfo> status() override;
    // Kills its group and waits at most 5 s (English records, as the program's own), then ends
    // the LAN proxies an earlier application left (they carry its mark) and what they started.
    // Succeeds.
    boost::asio::awaitable<base::Result<>> stop() override;
    StopStepTexts stop_step() const noexcept override {
        return {"停止代理服务 (mirel-lanproxy)...", "代理服务已停止", "代理服务停止失败: {}"};
    }

    // Kills its leftovers (marked, or unmarked runs of `bin_path`, and what they started), then
    // starts it with its mark; it counts as started when it is still alive after the early-exit
    // check. The key reaches the log only masked.
    boost::asio::awaitable<base::Result<>> start(LanproxyConfig config);

  private:
    std::shared_ptr<const LanproxyConfig> config_;
};

}  // namespace mirel_agent_core
