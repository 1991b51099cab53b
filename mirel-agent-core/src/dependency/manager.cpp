/*
 * Keeps a table of dependencies with their version and status, and installs or uninstalls some of
 * them. The constructor fills the table from the catalogue of checkers plus three entries of its
 * own. install() and uninstall() run the slow work without holding the lock and record the outcome
 * through the two setters. The table is guarded by mu_: readers share it and get copies, writers
 * take it alone.
 */
#include "mirel-agent-core/src/dependency/manager.hpp"

#include <mutex>

#include "mirel-agent-core/src/dependency/cli_tool.hpp"
#include "mirel-agent-core/src/dependency/node.hpp"
#include "mirel-agent-core/src/dependency/python.hpp"

namespace mirel_agent_core {

DependencyManagerOptions DependencyManagerOptions::system() {
    DependencyManagerOptions o;
    // Set before npm_tools, which is built with the same probe context.
    o.probe = ProbeContext::system();
    o.npm_tools = std::make_shared<NpmCliToolManager>(std::nullopt, o.probe);
    o.node = NodeInstallSettings::for_this_system();
    return o;
}

std::vector<std::shared_ptr<const DependencyChecker>> catalogue_checkers(
    std::shared_ptr<const ProbeContext> ctx) {
    // Returns the concrete type, so that cargo can still be given a minimum version before the
    // list turns it into a pointer to const.
    auto tool = [&](const char* name, const char* display, VersionRule rule, const char* text) {
        auto c = std::make_shared<CommandLineToolChecker>(name, display, std::move(rule), ctx);
        c->with_description(text);
        return c;
    };
    auto cargo = tool("cargo", "Rust/Cargo", version_rules::cargo, "Rust 工具链（用于 Rust 开发）");
    cargo->with_min_version("1.60.0");
    // The order here is the order of the first entries in the manager's table.
    return {
        std::make_shared<NodeChecker>(ctx),
        std::make_shared<GitChecker>(ctx),
        std::make_shared<PythonChecker>(ctx),
        std::make_shared<DockerChecker>(ctx),
        tool("curl", "cURL", version_rules::curl, "HTTP 客户端工具"),
        tool("jq", "jq", version_rules::jq, "JSON 处理工具"),
        tool("pandoc", "Pandoc", version_rules::pandoc, "文档转换工具（Markdown ↔ 其他格式）"),
        tool("ffmpeg", "FFmpeg", version_rules::ffmpeg, "多媒体处理工具（视频/音频转换）"),
        cargo,
    };
}

// Accepts a plain name such as "opencode" or one scoped name. In "@anthropic-ai/claude-code" the
// slash is at index 13 of 25 characters, so both sides are filled and the name passes. "@/x" fails
// because the slash is at 1, "@a/" because nothing follows it, and "a/b" because it has no scope
// mark. A leading '-' would read as an option, and ".." is refused anywhere in the name.
bool safe_npm_package_name(std::string_view name) {
    if (name.empty() || name.starts_with('-') || name.find("..") != std::string_view::npos ||
        name.find('\\') != std::string_view::npos)
        return false;
    auto slash = name.find('/');
    if (slash == std::string_view::npos)
        return true;
    // "@scope/name": one separator, with a scope and a name around it.
    return name.starts_with('@') && slash > 1 && slash + 1 < name.size() &&
           name.find('/', slash + 1) == std::string_view::npos;
}

// The catalogue reads the probe from the member, since the parameter has already been moved from;
// options_ must therefore be initialised before checkers_.
DependencyManager::DependencyManager(base::Runtime& rt, DependencyManagerOptions options)
    : rt_(rt), options_(std::move(options)), checkers_(catalogue_checkers(options_.probe)) {
    // Entries start without a version and as Checking. The last field tells whether the dependency
    // is required: of the three added below, only npm is.
    for (const auto& c : checkers_)
        table_.push_back({c->name(), c->display_name(), c->description(), std::nullopt,
                          DependencyStatus::Kind::Checking, c->is_required()});
    table_.push_back({"npm", "npm", "Node.js 包管理器", std::nullopt,
                      DependencyStatus::Kind::Checking, true});
    table_.push_back({"opencode", "OpenCode", "AI 编程助手", std::nullopt,
                      DependencyStatus::Kind::Checking, false});
    table_.push_back({"@anthropic-ai/claude-code", "Claude Code", "Claude AI 编程助手",
                      std::nullopt, DependencyStatus::Kind::Checking, false});
}

// Returns a copy made under the lock, so the caller may keep it while others write. An unknown
// name gives an empty result.
std::optional<DependencyInfo> DependencyManager::query_version(const std::string& name) const {
    std::shared_lock lock(mu_);
    for (const auto& info : table_)
        if (info.name == name)
            return info;
    return std::nullopt;
}

// Leaves the version as it was, and does nothing for a name that is not in the table. Names must
// be unique there, because the status is moved into the entry that matches.
void DependencyManager::set_status(const std::string& name, DependencyStatus status) {
    std::unique_lock lock(mu_);
    for (auto& info : table_)
        if (info.name == name)
            info.status = std::move(status);
}

void DependencyManager::set_version_and_status(const std::string& name,
                                               std::optional<std::string> version,
                                               DependencyStatus status) {
    // Both fields change under one lock, so a reader cannot see the new status beside the old
    // version.
    std::unique_lock lock(mu_);
    for (auto& info : table_)
        if (info.name == name) {
            info.version = std::move(version);
            info.status = std::move(status);
        }
}

std::vector<DependencyInfo> DependencyManager::entries() const {
    std::shared_lock lock(mu_);
    return table_;
}

boost::asio::awaitable<std::expected<void, DependencyError>> DependencyManager::install(
    std::string name) {
    using Result = std::expected<void, DependencyError>;
    // Node.js has its own installer and does not go through npm.
    if (name == "nodejs") {
        set_status(name, DependencyStatus::Kind::Installing);
        auto tool = co_await install_nodejs(rt_, options_.node, options_.probe);
        if (!tool) {
            std::string text = tool.error().display();
            set_status(name, DependencyStatus::error(text));
            co_return Result(std::unexpect, DependencyError::Kind::InstallFailed, text);
        }
        set_version_and_status(name, tool->version, DependencyStatus::Kind::Ok);
        co_return Result();
    }
    // A fixed list: any other name ends in ToolNotFound below without a change to the table.
    if (name == "npm" || name == "opencode" || name == "@anthropic-ai/claude-code") {
        set_status(name, DependencyStatus::Kind::Installing);
        const NpmToolManager& npm = *options_.npm_tools;
        const std::string& package = name;
        // The references point into this coroutine's frame and the manager's options. They stay
        // valid because the coroutine waits for the job, but the manager must outlive it.
        auto job = [&npm, &package] { return npm.install(package); };
        auto installed = co_await rt_.spawn_blocking(job);
        if (!installed) {
            std::string text = installed.error().display();
            // The table keeps the bare error text, while the caller's copy gets a prefix.
            set_status(name, DependencyStatus::error(text));
            co_return Result(std::unexpect, DependencyError::Kind::InstallFailed, "安装失败: " + text);
        }
        set_version_and_status(name, installed->version, DependencyStatus::Kind::Ok);
        co_return Result();
    }
    co_return Result(std::unexpect, DependencyError::Kind::ToolNotFound, name);
}

boost::asio::awaitable<std::expected<void, DependencyError>> DependencyManager::uninstall(
    std::string name) {
    using Result = std::expected<void, DependencyError>;
    // Never let a name reach npm as an option or a path.
    if (!safe_npm_package_name(name))
        co_return Result(std::unexpect, DependencyError::Kind::NotFound, name);
    const NpmToolManager& npm = *options_.npm_tools;
    const std::string& package = name;
    auto job = [&npm, &package] { return npm.uninstall(package); };
    auto removed = co_await rt_.spawn_blocking(job);
    // On failure the table is left alone, as the package may still be there.
    if (!removed)
        co_return Result(std::unexpect, DependencyError::Kind::CommandFailed,
                         removed.error().display());
    // A package that passed the name check but has no table entry is still uninstalled; this call
    // then changes nothing.
    set_status(name, DependencyStatus::Kind::Missing);
    co_return Result();
}

}  // namespace mirel_agent_core
