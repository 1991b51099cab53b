#pragma once
// Turns one chat-request attachment into one Agent Client Protocol content block.
//
// Outcomes: a block; nothing (the attachment is skipped, the reason already logged at warn
// level); or an error whose display text names the cause. File reads and URL fetches run on the
// runtime's blocking pool.
//
// File paths are joined to the project directory and read only when the file they reach
// (symlinks resolved) lies inside the workspace root; URLs are fetched over http/https only, with
// the time and size limits of `config.fetch`.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/utils/http_fetch.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "shared_types/acp/content.hpp"
#include "shared_types/model/attachment.hpp"

namespace agent_runner {

struct ContentBuilderConfig {
    std::filesystem::path workspace_root;  // no file outside it is read
    FetchLimits fetch;
    std::size_t max_file_bytes = kMaxAttachmentBytes;
};

boost::asio::awaitable<base::Result<std::optional<shared_types::acp::ContentBlock>>>
build_content_block(base::Runtime& rt, const ContentBuilderConfig& config,
                    const shared_types::Attachment& attachment, std::string_view project_dir);

// Reads the whole file at `path` (already resolved) into a blob resource; nothing, after a
// warning, when it cannot be read or lies outside the workspace root. The arguments must outlive
// the await.
boost::asio::awaitable<std::optional<shared_types::acp::EmbeddedResource>> read_binary_document(
    base::Runtime& rt, const ContentBuilderConfig& config, const std::filesystem::path& path,
    const std::string& uri, const std::string& mime_type);

}  // namespace agent_runner
