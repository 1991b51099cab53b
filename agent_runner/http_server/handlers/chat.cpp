// POST /computer/chat: validate, settle the ids, create the project directory, run the chat core,
// make sure the session has a progress cache entry, answer the envelope.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent_runner/http_server/extract.hpp"
#include "agent_runner/http_server/handlers/handlers.hpp"
#include "agent_runner/service/chat_handler.hpp"
#include "base/log/log.hpp"
#include "base/util/known_secrets.hpp"
#include "base/util/private_dirs.hpp"
#include "base/util/uuid.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/chat_request_log.hpp"
#include "shared_types/model/http_result.hpp"

namespace agent_runner::http_server {

namespace asio = boost::asio;
using shared_types::ChatResponse;
using shared_types::HttpResult;

namespace {

constexpr std::string_view kUserIdRequired = "user_id is required for ComputerAgentRunner";

// The message is logged before it is moved into the envelope; the other way round, the log line
// would read a moved-from string. Only the logged copy is escaped, while the client gets the text
// as it was built.
Response error_answer(unsigned status, std::string code, std::string message) {
    MLOG_ERROR(kHandlersLog, "❌ [HTTP] {}", base::log::escape_control(message));
    return Response::from(shared_types::http_result_json_response(
        static_cast<int>(status),
        HttpResult<std::string>::error(std::move(code), std::move(message))));
}

// The directory error's text; empty on success. Runs on the blocking pool.
std::string create_project_dir(const std::filesystem::path& dir) noexcept {
    // Both kinds of failure end as text, an error code's message or an exception's what(), so the
    // handler has a single test to make: whether dir_error is empty.
    try {
        if (const std::error_code ec = base::create_private_directories(dir))
            return ec.message();
        return {};
    } catch (const std::exception& e) {  // allocation failure while building paths
        return e.what();
    }
}

}  // namespace

// Only the whole strings "." and ".." are special, so "a..b" passes while "a/b" fails on its
// slash. A NUL inside the id is refused because the system's path calls take C strings and stop at
// it: "ab", NUL, "cd" would name the directory "ab".
bool is_plain_path_component(std::string_view id) {
    if (id.empty() || id == "." || id == "..")
        return false;
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// The first test that fails supplies the text. An empty id is refused only when names_directory is
// set; otherwise it passes all three tests.
std::optional<std::string> id_refusal(std::string_view field, std::string_view id,
                                      bool names_directory) {
    if (names_directory && !is_plain_path_component(id))
        return fmt::format("{} must be a single path component", field);
    // Ids become file and directory names, and appear in every log line of the request.
    if (id.size() > kMaxIdBytes)
        return fmt::format("{} must not be longer than {} bytes", field, kMaxIdBytes);
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, which is below
    // 0x20, and an id with non-ASCII letters would be refused. As an unsigned value it is 195 and
    // passes.
    const bool has_control = std::any_of(id.begin(), id.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
    if (has_control)
        return fmt::format("{} must not contain control characters", field);
    return std::nullopt;
}

// state and req are taken by value so that the coroutine frame owns them across each co_await. The
// checks of the request's content all come before the directory is created, so a refused request
// leaves no directory behind.
asio::awaitable<Response> handle_computer_chat(StatePtr state, Request req) {
    auto body = chat_body(req);
    if (!body)
        co_return std::move(body.error());
    shared_types::ComputerChatRequest& request = *body;
    // Held before the request's first record: it and the worker's records of the prompt come
    // before any agent holds what it is given.
    auto secrets = std::make_shared<const base::SecretHold>(shared_types::request_secrets(request));

    MLOG_INFO(kHandlersLog, "{}", shared_types::chat_request_log_message(request));

    // Tested ahead of the loop, which would refuse an empty user_id too, but with the path
    // component text.
    if (request.user_id.empty())
        co_return error_answer(400, "VALIDATION_ERROR", std::string(kUserIdRequired));
    // The user and project ids name directories below the workspace: "..", "/" or an absolute
    // path would reach outside it.
    const std::pair<std::string_view, const std::string*> ids[] = {
        {"user_id", &request.user_id},
        {"project_id", request.project_id ? &*request.project_id : nullptr},
        {"session_id", request.session_id ? &*request.session_id : nullptr},
        {"request_id", request.request_id ? &*request.request_id : nullptr},
    };
    // A null pointer marks an optional id that the client left out. Such an id is no error: it is
    // generated or looked up further down.
    for (const auto& [field, id] : ids) {
        if (!id)
            continue;
        // These are the two ids joined into project_dir below, hence the stricter test for them.
        const bool names_directory = field == "user_id" || field == "project_id";
        if (auto refused = id_refusal(field, *id, names_directory))
            co_return error_answer(400, "VALIDATION_ERROR", std::move(*refused));
    }

    const std::string project_id =
        request.project_id ? *request.project_id : base::Uuid::new_v4().simple();

    AgentRuntime& runtime = *state->runtime;
    std::optional<std::string> session_id = request.session_id;
    // Without a session id the request joins the session of the agent registered for the project;
    // with no such agent the chat core is handed nullopt. The agent copy ends with this block, so
    // it is not held across the co_await below.
    if (!session_id) {
        if (auto agent = state->context->registry->get_by_project(project_id))
            session_id = agent->session();
    }

    const std::filesystem::path project_dir =
        state->config.workspace_root / request.user_id / project_id;
    // Named and capturing by reference: g++ 12 destroys copies held in a co_await temporary twice.
    auto create_dir = [&project_dir] { return create_project_dir(project_dir); };
    // create_dir refers to project_dir in this coroutine's frame. The frame stays in place while
    // the handler is suspended, so the reference holds until the blocking pool is done.
    const std::string dir_error = co_await runtime.rt().spawn_blocking(std::move(create_dir));
    if (!dir_error.empty())
        co_return error_answer(500, "INTERNAL_ERROR",
                               fmt::format("Failed to create project directory: {}", dir_error));

    const std::string request_id =
        request.request_id ? *request.request_id : base::Uuid::new_v4().hyphenated();

    ChatCoreRequest core;
    // The moves below empty fields of request, so those must not be read again. request_id is
    // copied instead, because the answer needs it after the chat core has run.
    core.agent_config = std::move(request.agent_config);
    core.user_id = request.user_id;
    core.project_id = project_id;
    core.project_path = project_dir;
    // True only because each path to this line has passed the dir_error test above; keep the two
    // together.
    core.project_dir_ready = true;
    core.prompt = std::move(request.prompt);
    core.request_id = request_id;
    core.attachments = std::move(request.attachments);
    core.data_source_attachments = std::move(request.data_source_attachments);
    core.session_id = std::move(session_id);
    core.model_provider = std::move(request.model_provider);
    core.system_prompt = std::move(request.system_prompt);
    core.user_prompt = std::move(request.user_prompt);
    core.service_type = RunnerServiceType::ComputerAgentRunner;
    core.unlimited_slots = true;
    core.secrets = secrets;
    ChatHandler handler(state->context, state->runtime);
    ChatCoreResult result = co_await handler.handle_chat_core(std::move(core));

    // Made now because the success branch moves result.session_id into the answer, and the log
    // lines still need it.
    const std::string logged_session = base::log::escape_control(result.session_id);
    bool created = false;
    // Done before the outcome is looked at, so a failed chat gets its entry too.
    // handle_computer_progress answers 404 for a busy session without a cache entry, so the entry
    // has to exist by the time the client learns the id.
    state->context->cache->get_or_create(result.session_id, &created);
    if (created)
        MLOG_INFO(kHandlersLog, "[HTTP] SESSION_CACHE 新建: session_id={}", logged_session);
    else
        MLOG_INFO(kHandlersLog, "[HTTP] SESSION_CACHE 已存在，复用: session_id={}", logged_session);

    // Both signs must agree: an error text alongside success, or no success without any error
    // text, leads to the failure answer below. If the code is missing as well, the client reads
    // CHAT_ERROR and "Unknown error".
    if (!result.error && result.success) {
        MLOG_INFO(kHandlersLog, "✅ [HTTP] Computer Chat 响应: session_id={}, error={}",
                  logged_session, shared_types::json::quote_optional(result.error));
        ChatResponse data;
        data.project_id = std::move(result.project_id);
        data.session_id = std::move(result.session_id);
        data.request_id = request_id;
        co_return Response::from(
            shared_types::chat_result_json_response(HttpResult<ChatResponse>::success(data)));
    }
    MLOG_ERROR(kHandlersLog, "❌ [HTTP] Computer Chat 失败: session_id={}, error={}", logged_session,
               shared_types::json::quote_optional(result.error));
    co_return Response::from(
        shared_types::chat_result_json_response(HttpResult<ChatResponse>::error(
            result.code.value_or("CHAT_ERROR"), result.error.value_or("Unknown error"))));
}

}  // namespace agent_runner::http_server
