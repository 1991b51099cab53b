#pragma once
// The file server: a child that may daemonize. Its start process is kept in the slot, and the
// daemon is found through the PID file (file_server_pid_file.hpp); both carry its mark
// (sidecar_mark.hpp). Its leftovers are cleaned up at every start and stop through the PID file
// and by the mark.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/process/env.hpp"
#include "base/result.hpp"
#include "mirel-agent-core/src/service/sidecar_service.hpp"

namespace mirel_agent_core {

struct FileServerConfig {
    std::string bin_path;  // path of mirel-file-server, or a bare program name
    std::uint16_t port = 0;
    std::string env;  // NODE_ENV and --env
    std::string init_project_name;
    std::string init_project_dir;
    std::string upload_project_dir;
    std::string project_source_dir;
    std::string dist_target_dir;
    std::string log_base_dir;
    std::string computer_workspace_dir;
    std::string computer_log_dir;
    bool capture_output_to_log = true;

    // "mirel-file-server" on port 60000, "production", template "mirel-template", every
    // directory under <tmp>/mirel-file-server-default where <tmp> is TMPDIR, else /tmp.
    static FileServerConfig startup_default(const base::EnvTable& env = base::process_env());
};

class FileServerService final : public SidecarService {
  public:
    // `data_dir`: the installation the manager serves (its mark).
    FileServerService(base::Runtime& rt, const StopTimings& stops, const StartTimings& starts,
                      FileServerConfig config, std::optional<std::string> data_dir = std::nullopt);

    // The configuration the manager was built with; never changed.
    const FileServerConfig& config() const noexcept { return *config_; }

    // Running while the slot holds its start process and that has not exited, or has and the
    // PID file names a live file server (a start command may end once its daemon runs). Never
    // reports a pid.
    boost::asio::awaitable<ServiceInfo> status() override;
    // Kills the start process (waits at most 2 s), then the daemon of the PID file, then what
    // an earlier application left carrying its mark. Fails only with "Failed to stop
    // mirel-file-server daemon", when the PID file still names a live file server of ours.
    boost::asio::awaitable<base::Result<>> stop() override;
    StopStepTexts stop_step() const noexcept override {
        return {"停止文件服务 (mirel-file-server)...", "文件服务已停止", "文件服务停止失败: {}"};
    }

    // Stops it, then starts `config`: directly as node + server.js when that script lies
    // beside the program, else through its "start" command; ready once its port accepts.
    boost::asio::awaitable<base::Result<>> start(FileServerConfig config);
    boost::asio::awaitable<base::Result<>> start_with_own_config();

  private:
    // The daemon of the PID file killed and the file deleted once it has ended, and the marked
    // leftovers ended, between the stop's pauses; true when a live file server of ours is still
    // named there afterwards.
    boost::asio::awaitable<bool> clean_leftover_daemon();

    std::shared_ptr<const FileServerConfig> config_;
};

}  // namespace mirel_agent_core
