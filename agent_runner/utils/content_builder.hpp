#pragma once
// Turns one chat-request attachment into one Agent Client Protocol content block.
//
// Outcomes: a block; nothing (the attachment is skipped, the reason already logged at warn
// level); or an error whose display text names the cause. File reads and URL fetches run on the
// runtime's blocking pool.
//
// File paths are relative to the project directory and read only when the file they reach
// (symlinks resolved) lies inside it (and inside the workspace root): a chat never reads another
// project's files; URLs are fetched over http/https only, with
// the time and size limits of `config.fetch`.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runner/utils/http_fetch.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "shared_types/acp/content.hpp"
#include "shared_types/model/attachment.hpp"

namespace agent_runner {

// The prompt task's target: the per-attachment outcome lines are its own.
inline constexpr std::string_view kAttachmentsLog = "agent_runner::proxy_agent::acp_agent";

struct ContentBuilderConfig {
    std::filesystem::path workspace_root;  // no file outside it is read
    FetchLimits fetch;
    std::size_t max_file_bytes = kMaxAttachmentBytes;
    // All attachments of one request together: the bytes read from files and URLs, and the time
    // that all of its URL fetches may take, one after another.
    std::size_t max_request_bytes = kMaxAttachmentBytes;
    std::chrono::milliseconds request_fetch_time{std::chrono::seconds(120)};
};

boost::asio::awaitable<base::Result<std::optional<shared_types::acp::ContentBlock>>>
build_content_block(base::Runtime& rt, const ContentBuilderConfig& config,
                    const shared_types::Attachment& attachment, std::string_view project_dir);

// The content of one request's attachments, in their order, converted one after another under
// the request's byte and fetch-time budget. Absent for an empty list; a skipped or failed
// attachment is logged and left out, so every failure gives a present, shorter list.
boost::asio::awaitable<std::optional<std::vector<shared_types::acp::ContentBlock>>>
build_attachment_blocks(base::Runtime& rt, const ContentBuilderConfig& config,
                        const std::vector<shared_types::Attachment>& attachments,
                        std::string project_dir);

}  // namespace agent_runner
