/*
 * Checks whether the machine is ready for setup and reports the outcome as records that convert to
 * JSON. run_preflight() runs the port, directory and tool checks in a fixed order through three
 * helpers, then derives the overall verdict from their statuses. The directory checks touch the
 * disk: they create a missing directory and write a short-lived probe file into an existing one.
 * The id prefixes given here, such as "dir_" and "dep_", are what preflight_fix() later matches to
 * pick its advice, so both sides must change together.
 */
#include "mirel-agent-core/src/preflight/preflight.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/process/which.hpp"

namespace mirel_agent_core {
namespace fs = std::filesystem;

namespace {
const char* status_name(PreflightStatus s) {
    switch (s) {
        case PreflightStatus::Pass: return "Pass";
        case PreflightStatus::Warn: return "Warn";
        case PreflightStatus::Fail: return "Fail";
    }
    return "Fail";
}

const char* category_name(PreflightCategory c) {
    switch (c) {
        case PreflightCategory::Dependency: return "Dependency";
        case PreflightCategory::Network: return "Network";
        case PreflightCategory::Directory: return "Directory";
        case PreflightCategory::Permission: return "Permission";
    }
    return "Dependency";
}

PreflightCheck check_port(std::uint16_t port, const char* service,
                          const std::function<bool(std::uint16_t)>& available) {
    PreflightCheck c;
    c.id = fmt::format("port_{}", port);
    c.name = fmt::format("端口 {} ({})", port, service);
    c.category = PreflightCategory::Network;
    // An empty callback counts as an occupied port: without a way to ask, the check fails instead
    // of passing unproven. On success the status keeps its default, Pass.
    if (available && available(port)) {
        c.message = fmt::format("端口 {} 可用", port);
    } else {
        c.status = PreflightStatus::Fail;
        c.message = fmt::format("端口 {} 已被占用", port);
        c.fix_hint = fmt::format("请关闭占用端口 {} 的进程，或在设置中更换端口", port);
    }
    return c;
}

PreflightCheck check_dir(const fs::path& dir, const std::string& label) {
    PreflightCheck c;
    // The label becomes part of the id, so the log directory gets "dir_日志". Changing a label
    // therefore changes the id callers see.
    c.id = "dir_" + label;
    c.name = "目录: " + label;
    c.category = PreflightCategory::Directory;
    std::error_code ec;
    // symlink_status() does not follow links, so a dangling link counts as existing and goes on to
    // the write probe, not to directory creation. An error while looking, such as a denied parent,
    // counts as not existing and leads to the creation attempt, whose own error is then reported.
    bool exists = fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec;
    if (exists) {
        fs::path probe = dir / ".mirel_preflight_test";
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        // The four bytes first land in the stream's buffer; flush() hands them to the system, so a
        // write error shows up here and not unnoticed at close.
        bool written = out && out.write("test", 4) && out.flush();
        // errno is saved at once because close() and the formatting below may overwrite it.
        int err = errno;
        out.close();
        if (!written) {
            c.status = PreflightStatus::Fail;
            c.message = fmt::format("{} 目录不可写: {}", label,
                                    std::error_code(err, std::generic_category()).message());
            c.fix_hint = fmt::format("请检查目录权限: chmod 755 {}", dir.string());
            return c;
        }
        // Failure to delete the probe is ignored, since the write has already proved the point;
        // the next run truncates any file left behind.
        fs::remove(probe, ec);
        c.message = fmt::format("{} 目录可写", label);
        return c;
    }
    // Missing parents are created too. A directory made here passes without a write probe.
    fs::create_directories(dir, ec);
    if (ec) {
        c.status = PreflightStatus::Fail;
        c.message = fmt::format("{} 目录不存在且无法创建: {}", label, ec.message());
        c.fix_hint = fmt::format("请手动创建目录: {}", dir.string());
        return c;
    }
    c.message = fmt::format("{} 目录已创建", label);
    return c;
}

PreflightCheck check_tool(const char* id, const char* name, bool found, const char* label) {
    PreflightCheck c;
    c.id = id;
    c.name = name;
    c.category = PreflightCategory::Dependency;
    if (found) {
        c.message = fmt::format("{} 已安装", label);
    } else {
        // A missing tool only warns, because a later step installs it, so it cannot turn the
        // overall result to failed.
        c.status = PreflightStatus::Warn;
        c.message = fmt::format("{} 未安装，将在下一步自动安装", label);
        c.fix_hint = "将在依赖安装阶段自动安装";
    }
    return c;
}
}  // namespace

nlohmann::ordered_json PreflightCheck::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["name"] = name;
    j["category"] = category_name(category);
    j["status"] = status_name(status);
    j["message"] = message;
    j["fix_hint"] = fix_hint ? nlohmann::ordered_json(*fix_hint) : nlohmann::ordered_json(nullptr);
    j["auto_fixable"] = auto_fixable;
    return j;
}

nlohmann::ordered_json PreflightResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["passed"] = passed;
    j["checks"] = nlohmann::ordered_json::array();
    for (const auto& c : checks)
        j["checks"].push_back(c.to_json());
    return j;
}

nlohmann::ordered_json FixResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["success"] = success;
    j["message"] = message;
    return j;
}

PreflightResult run_preflight(const PreflightInputs& in) {
    PreflightResult r;
    r.checks.push_back(check_port(in.file_server_port, "文件服务", in.port_available));
    r.checks.push_back(check_port(in.agent_port, "Agent 服务", in.port_available));
    r.checks.push_back(check_port(in.mcp_proxy_port, "MCP Proxy", in.port_available));
    r.checks.push_back(check_dir(in.workspace_dir, "工作区"));
    r.checks.push_back(check_dir(in.log_dir, "日志"));
    r.checks.push_back(check_dir(in.cache_dir, "缓存"));

    // The entry under .local/bin is accepted even when that directory is not on path_env, and it
    // is tested for existence only. The PATH search runs only when that entry is absent.
    auto local_or_path = [&](const char* tool) {
        std::error_code ec;
        return fs::symlink_status(in.home_dir / ".local" / "bin" / tool, ec).type() !=
                   fs::file_type::not_found ||
               base::which(tool, in.path_env).has_value();
    };
    r.checks.push_back(check_tool("dep_node", "Node.js", local_or_path("node"), "Node.js"));
    r.checks.push_back(check_tool("dep_uv", "uv (Python)", local_or_path("uv"), "uv"));
    // Unlike the two tools above, this one is looked up on path_env alone.
    r.checks.push_back(check_tool("dep_mcp_proxy", "MCP Proxy",
                                  base::which("mcp-proxy", in.path_env).has_value(), "MCP Proxy"));
    for (const auto& c : r.checks)
        if (c.status == PreflightStatus::Fail)
            r.passed = false;
    return r;
}

std::vector<FixResult> preflight_fix(const std::vector<std::string>& check_ids) {
    std::vector<FixResult> out;
    // Each requested id gets one result in the same order, duplicates and unknown ids included.
    // "port_60000" matches neither prefix and keeps the general message.
    for (const auto& id : check_ids) {
        FixResult f{id, false, "此项不支持自动修复"};
        if (id.starts_with("dir_"))
            f.message = "目录修复需要通过 preflight_fix 命令传入具体路径";
        else if (id.starts_with("dep_"))
            f.message = "请通过依赖管理页面安装此工具";
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace mirel_agent_core
