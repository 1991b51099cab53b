/*
 * Runs one agent's protocol session over its stdin and stdout and turns queued prompts into
 * reported turns. open_acp_connection spawns run_acp_connection, which registers the handlers for
 * the agent's output and then drives run_acp_session: initialize, session/new, hand out the
 * session id, serve. SessionLoop does the serving: it sends one prompt at a time, takes cancel
 * requests both between and during turns, and reports each start, end or error through the
 * notifier. The cancel token ends the session and is checked first after a wake-up. The
 * discard_updates flag links the loop to the output handlers: while it is set, the updates of an
 * abandoned turn are dropped.
 */
#include "agent_abstraction/session/acp_connection.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_abstraction/session/acp_handlers.hpp"
#include "agent_abstraction/session/acp_session.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/util/optional_text.hpp"
#include "shared_types/acp/read.hpp"
#include "shared_types/model/agent_session_notify.hpp"
#include "shared_types/model/secret_mask.hpp"

namespace agent_abstraction::session {

namespace acp = shared_types::acp;
namespace sj = shared_types::json;
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The reason is written as a JSON string, so quotes and line breaks in it are escaped: a reason of
// no "pipe" gives Failed("no \"pipe\"").
std::string to_string(const CancelResult& result) {
    if (std::holds_alternative<CancelSuccess>(result))
        return "Success";
    if (std::holds_alternative<CancelTimeout>(result))
        return "Timeout";
    const auto& reason = std::get<CancelFailed>(result).reason;
    return fmt::format("Failed({})",
                       json(reason).dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

constexpr const char* T = kAcpLogTarget;
constexpr const char* kConnectionName = "drovik-agent-runner-sacp";

ProtocolError own_error(std::int32_t code, std::string message) {
    return ProtocolError{code, std::move(message), std::nullopt};
}

// With nlohmann's default handler, invalid UTF-8 makes dump throw; here it is replaced, so logging
// a value with broken text cannot end the session.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string debug_opt(const std::optional<std::string>& s) {
    return base::some_or_none(s, [](const std::string& text) { return dump(json(text)); });
}

// Whole seconds print without a fraction: 5000 ms gives "5", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return fmt::format("{}", d.count() / 1000);
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// Waits until `deadline`, or (nullopt) practically forever.
asio::awaitable<void> wait_until(std::optional<Clock::time_point> deadline) {
    // A deadline already in the past completes the wait at once. Callers race this against other
    // events, so they compare the clock themselves afterwards to learn whether the deadline was
    // what woke them.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (deadline)
        timer.expires_at(*deadline);
    else
        timer.expires_after(std::chrono::hours(24 * 365));
    co_await timer.async_wait(asio::use_awaitable);
}

// Lets a race keep the same arms while one of them is switched off: with `watch` false the arm
// just sleeps. Without this, a closed channel that kept reporting ready would turn the caller's
// loop into a busy spin. Nothing is taken from the channel here; callers follow up with try_recv.
template <class Item>
asio::awaitable<void> ready_or_never(const base::Receiver<Item>& rx, bool watch) {
    if (watch)
        co_await rx.ready();
    else
        co_await wait_until(std::nullopt);
}

// Holds references to the parameters and the connection, so both must outlive run();
// run_acp_session keeps the parameters in its own coroutine frame for that. All state is touched
// from the one coroutine chain that starts at run(), which is why the flags are plain bools.
class SessionLoop {
  public:
    SessionLoop(AcpSessionParams& params, JsonRpcConnection& connection, std::string session_id)
        : p_(params), conn_(connection), session_id_(std::move(session_id)) {}

    // Serves prompts and cancel requests until cancel_token fires.
    asio::awaitable<void> run() {
        // An agent that goes away drains its last output past a slow progress client.
        const base::CancelRegistration on_end = p_.cancel_token.on_cancel(
            [notifier = p_.notifier, session = session_id_] { notifier->stop_pacing(session); });
        std::minstd_rand rng(std::random_device{}());
        for (;;) {
            if (p_.cancel_token.is_cancelled()) {
                co_await end_of_session();
                co_return;
            }
            // The race is only a wake-up: its result is ignored and each source is asked again
            // below. A request that became ready together with another is still in its channel on
            // the next pass.
            co_await base::race(p_.cancel_token.cancelled(),
                                ready_or_never(p_.cancel_rx, cancel_open_),
                                ready_or_never(p_.prompt_rx, prompt_open_));
            // The token first: a prompt still queued when the agent goes away gets no turn, but
            // its error from end_of_session.
            if (p_.cancel_token.is_cancelled())
                continue;
            // Fair among ready requests.
            std::array<int, 2> order{1, 2};
            // A fixed order would let a steady stream of one kind starve the other. With the order
            // {2, 1} a waiting prompt is taken first; if there is none, the pass goes on to the
            // cancel requests. One request is served per pass, then the token is checked again.
            std::shuffle(order.begin(), order.end(), rng);
            for (const int event : order) {
                if (event == 1 && cancel_open_) {
                    auto request = p_.cancel_rx.try_recv();
                    if (request) {
                        MLOG_INFO(T, "[SACP] 收到取消请求: session_id={}",
                                  request->notification.session_id);
                        // The result is not needed: no turn is running, so there is no cancel wait
                        // to start, and the requester has already been told of a failure.
                        pass_on_cancel(*request);
                        break;
                    }
                    // An empty channel is normal, since the race may have woken for the other one.
                    // A closed one is no longer watched.
                    if (request.error() == base::RecvFailure::Closed)
                        cancel_open_ = false;
                }
                if (event == 2 && prompt_open_) {
                    auto prompt = p_.prompt_rx.try_recv();
                    if (prompt) {
                        // False means the agent was given up. Its last turn has been reported by
                        // then, so the session ends without the report of end_of_session.
                        if (!co_await run_turn(std::move(*prompt)))
                            co_return;
                        // The turn has sent its own report, even when the token cut it short. Only
                        // prompts still in the queue need one; going through end_of_session could
                        // add a second end for the same session.
                        if (p_.cancel_token.is_cancelled()) {
                            MLOG_INFO(T, "[SACP] Prompt 处理完成且 cancel_token 已取消，退出");
                            co_await fail_queued_prompts();
                            co_return;
                        }
                        break;
                    }
                    if (prompt.error() == base::RecvFailure::Closed) {
                        // No further prompt can come, but the agent lives on until its token
                        // fires: that ends the session, with its final report, and only then is
                        // the agent's input closed.
                        MLOG_INFO(T,
                                  "[SACP] Prompt 通道已关闭，等待 Agent 生命周期结束: "
                                  "project_id={}, session_id={}",
                                  p_.project_id, session_id_);
                        prompt_open_ = false;
                    }
                }
            }
        }
    }

  private:
    // session/cancel for the request's session; the requester learns the outcome at once.
    bool pass_on_cancel(SessionCancelRequest& request) {
        // A notification has no answer, so success means the cancel was handed to the connection,
        // not that the agent has stopped. During a turn, the true returned here is what makes
        // run_turn start its cancel wait.
        auto sent =
            conn_.notify("session/cancel", json{{"sessionId", request.notification.session_id}});
        if (!sent) {
            const std::string text = describe(sent.error());
            MLOG_ERROR(T, "[SACP] 发送取消通知失败: {}", text);
            request.reply.send(CancelFailed{fmt::format("发送取消通知失败: {}", text)});
            return false;
        }
        MLOG_INFO(T, "[SACP] 取消通知已发送");
        request.reply.send(CancelSuccess{});
        // What the agent still writes before it answers must not wait for a stalled client.
        p_.notifier->stop_pacing(session_id_);
        return true;
    }

    // Without a flag the exit counts as normal. run_process_reaper sets its flag before it fires
    // its token, so code woken by that token already sees how the agent ended.
    bool exited_abnormally() const { return p_.abnormal_exit && p_.abnormal_exit->load(); }

    // What a turn ends with once the token fired: the agent died, or it is being stopped.
    ProtocolError token_error() const {
        if (exited_abnormally())
            return own_error(-32001, "Agent 进程异常退出，请重试");
        return own_error(-32002, "会话已取消");
    }

    // Gives an error in both cases. If a user's cancel was already in progress, report_turn turns
    // it into a cancelled end.
    RpcResult<json> token_outcome() {
        if (exited_abnormally()) {
            MLOG_WARN(T,
                      "[SACP] Prompt 处理中检测到 Agent 进程异常退出: project_id={}, "
                      "session_id={}",
                      p_.project_id, session_id_);
        } else {
            MLOG_INFO(T, "[SACP] Prompt 处理中收到取消信号: project_id={}, session_id={}",
                      p_.project_id, session_id_);
        }
        return std::unexpected(token_error());
    }

    // The token fired: no prompt is taken any more (one handed over from now on is refused, not
    // lost), and each one still queued ends with its turn's error, for its own request. True when
    // there was one.
    asio::awaitable<bool> fail_queued_prompts() {
        // Closed before the drain: the loop suspends on each notification, and a prompt accepted
        // after the last try_recv would otherwise sit in a queue that nobody reads.
        p_.prompt_rx.close();
        bool failed = false;
        while (auto prompt = p_.prompt_rx.try_recv()) {
            failed = true;
            const auto request_id = acp::request_id_from_meta(prompt->meta);
            MLOG_WARN(T,
                      "[SACP] Agent 已结束，未执行的 Prompt 以错误结束: project_id={}, "
                      "session_id={}, request_id={}",
                      p_.project_id, session_id_, debug_opt(request_id));
            auto r = co_await p_.notifier->notify_prompt_error(p_.project_id, session_id_,
                                                               token_error(), request_id);
            // A failed notification is logged and the drain goes on, so one unreachable receiver
            // does not cost the other prompts their errors.
            if (!r)
                MLOG_ERROR(T, "[SACP] 发送 PromptError 通知失败: {}", r.error().display());
        }
        co_return failed;
    }

    // The agent wrote a line past the limit: the turn has failed, but the agent may still be
    // working on it. It is told to cancel, and what it sends meanwhile is dropped until it answers
    // the prompt; an agent that does not answer within the cancel wait is ended. True when it
    // answered.
    asio::awaitable<bool> abandon_cut_turn(PendingRequest& pending) {
        // Set before the cancel is sent and before the first suspension, so the handlers in
        // run_acp_connection drop updates from this moment on. It stays set when the agent does
        // not answer, because that agent gets no further turn.
        p_.discard_updates->store(true);
        MLOG_WARN(T, "[SACP] Agent 输出行超长，取消当前 Prompt 并丢弃其后续输出: session_id={}",
                  session_id_);
        p_.notifier->stop_pacing(session_id_);
        bool answered = false;
        // If the cancel cannot be sent there is nothing to wait for: `answered` stays false and
        // the caller gives the agent up at once.
        if (auto sent = conn_.notify("session/cancel", json{{"sessionId", session_id_}}); !sent) {
            MLOG_ERROR(T, "[SACP] 发送取消通知失败: {}", describe(sent.error()));
        } else {
            // Fixed once, so earlier wake-ups do not extend it: with a cancel wait of 5 s, a
            // wake-up after 2 s leaves 3 s.
            const auto deadline = Clock::now() + p_.timings.cancel_wait;
            while (!p_.cancel_token.is_cancelled() && Clock::now() < deadline) {
                co_await base::race(p_.cancel_token.cancelled(), wait_until(deadline),
                                    pending.ready());
                // run_turn has already taken the reply that reported the cut line; this is the
                // later one to the same request. Its content is dropped, and an error answer also
                // counts, since it shows the agent is done with the turn. A lost connection does
                // not.
                if (auto late = pending.try_take()) {
                    answered = !late->connection_lost;
                    break;
                }
            }
        }
        if (answered) {
            MLOG_INFO(T, "[SACP] Agent 已结束被放弃的 Prompt: session_id={}", session_id_);
            // Cleared only after the answer: updates from here on can belong to the next prompt
            // and must reach the client again.
            p_.discard_updates->store(false);
        }
        co_return answered;
    }

    // Ends the session of an agent that goes on with a turn it was told to cancel: no further
    // prompt is taken (the next chat starts a new agent), and the agent is ended.
    void give_up_agent() {
        MLOG_WARN(T, "[SACP] Agent 未结束被放弃的 Prompt，结束 Agent: project_id={}, session_id={}",
                  p_.project_id, session_id_);
        prompt_open_ = false;
        p_.prompt_rx.close();
        // The hook may be unset; the session still ends, because run_turn returns false after
        // this.
        if (p_.end_agent)
            p_.end_agent();
    }

    // False when the session must end after this turn.
    asio::awaitable<bool> run_turn(acp::PromptRequest prompt) {
        MLOG_DEBUG(T, "[SACP] 处理 Prompt 请求");
        const auto request_id = acp::request_id_from_meta(prompt.meta);
        // The turn runs even if this notification fails: the prompt has been taken from the queue,
        // and dropping it here would leave it without an answer.
        auto started =
            co_await p_.notifier->notify_prompt_start(p_.project_id, session_id_, request_id);
        if (!started) {
            MLOG_ERROR(T, "[SACP] 发送 PromptStart 通知失败: {}", started.error().display());
        } else {
            MLOG_INFO(T, "[SACP] PromptStart 通知已发送: session_id={}, request_id={}", session_id_,
                      debug_opt(request_id));
        }

        // The request is held as a pending handle instead of being awaited, so the loop below can
        // go on serving cancel requests while the agent works.
        auto pending = conn_.start_request("session/prompt", json(prompt));
        bool cancel_in_progress = false;
        // Empty until a cancel has been passed on; until then wait_until parks that arm of the
        // race and the turn has no time limit.
        std::optional<Clock::time_point> cancel_deadline;
        RpcResult<json> outcome;
        for (;;) {
            co_await base::race(p_.cancel_token.cancelled(), wait_until(cancel_deadline),
                                ready_or_never(p_.cancel_rx, cancel_open_), pending.ready());
            // Fixed priority: token, cancel wait, cancel requests, the answer.
            if (p_.cancel_token.is_cancelled()) {
                outcome = token_outcome();
                break;
            }
            // This deadline is set together with cancel_in_progress, so report_turn sends a
            // cancelled end rather than the error stored here. The session goes on with the next
            // prompt.
            if (cancel_deadline && Clock::now() >= *cancel_deadline) {
                MLOG_WARN(T, "[SACP] 取消后等待 Prompt 响应超时 ({}s)，强制返回",
                          seconds_text(p_.timings.cancel_wait));
                outcome = std::unexpected(own_error(-32001, "取消后等待响应超时"));
                break;
            }
            if (cancel_open_) {
                auto request = p_.cancel_rx.try_recv();
                if (request) {
                    // A repeated cancel is neither sent again nor allowed to move the deadline:
                    // with a wait of 10 s and cancels at 0 s and 8 s, the turn is still given up
                    // at 10 s.
                    if (cancel_in_progress) {
                        MLOG_INFO(T, "[SACP] 已有取消请求在处理中，直接返回成功");
                        request->reply.send(CancelSuccess{});
                    } else {
                        MLOG_INFO(T, "[SACP] 在 Prompt 处理中收到取消请求: session_id={}",
                                  request->notification.session_id);
                        // Only a cancel that was sent starts the wait. After a failed send the
                        // turn runs on, and the next cancel request tries again.
                        if (pass_on_cancel(*request)) {
                            cancel_in_progress = true;
                            cancel_deadline = Clock::now() + p_.timings.cancel_wait;
                        }
                    }
                    // Back to the top, so the token and the deadline are checked before another
                    // request or the answer is taken.
                    continue;
                }
                if (request.error() == base::RecvFailure::Closed)
                    cancel_open_ = false;
            }
            if (auto reply = pending.try_take()) {
                // When the user has already cancelled, a cut line skips this branch: the error is
                // taken below and reported as a cancelled end.
                if (!reply->value && reply->cut_short && !cancel_in_progress) {
                    // Saved before the wait, so the client learns of the line that was too long
                    // and not of whatever the agent answers later.
                    outcome = std::move(reply->value);
                    if (!co_await abandon_cut_turn(pending)) {
                        // The queue is closed before the report suspends, so a prompt sent in
                        // reaction to the error is refused instead of waiting in a session that is
                        // ending.
                        give_up_agent();
                        co_await report_turn(std::move(outcome), false, request_id);
                        co_return false;
                    }
                    break;
                }
                if (!reply->value && reply->connection_lost && !cancel_in_progress) {
                    // The agent's output ended: its exit report, not the broken pipe, is what
                    // the user should see.
                    co_await base::with_timeout(p_.cancel_token.cancelled(),
                                                p_.timings.exit_report_grace);
                    // The pipe can close a moment before the reaper fires the token. If the grace
                    // time passes without it, the connection's own error is reported.
                    if (p_.cancel_token.is_cancelled()) {
                        outcome = token_outcome();
                        break;
                    }
                }
                outcome = std::move(reply->value);
                break;
            }
        }
        co_await report_turn(std::move(outcome), cancel_in_progress, request_id);
        co_return true;
    }

    // Sends one of three reports. A readable answer gives PromptEnd with the agent's own stop
    // reason, even after a cancel. An error while a cancel is in progress gives PromptEnd with
    // Cancelled, whatever the error was. Any other error gives PromptError. A failed send is
    // logged and does not end the session.
    asio::awaitable<void> report_turn(RpcResult<json> outcome, bool cancel_in_progress,
                                      const std::optional<std::string>& request_id) {
        // The error is a placeholder; both branches below replace it.
        RpcResult<acp::PromptResponse> answer = std::unexpected(ProtocolError{});
        if (outcome) {
            // An answer of the wrong shape is treated like a failed request, so the client still
            // gets an end to its turn.
            auto read = sj::read_from_json<acp::PromptResponse>(*outcome);
            if (read) {
                answer = std::move(*read);
            } else {
                answer = std::unexpected(
                    ProtocolError{acp::error_code::kInternalError, "Internal error",
                                  json{{"details", fmt::format("invalid session/prompt answer: {}",
                                                               read.error().display())}}});
            }
        } else {
            answer = std::unexpected(std::move(outcome.error()));
        }

        if (answer) {
            MLOG_DEBUG(T, "[SACP] Prompt 响应: stop_reason={}",
                       shared_types::stop_reason_name(answer->stop_reason));
            auto r = co_await p_.notifier->notify_prompt_end(
                p_.project_id, session_id_, answer->stop_reason, std::nullopt, request_id);
            if (!r) {
                MLOG_ERROR(T, "[SACP] 发送 PromptEnd 通知失败: {}", r.error().display());
            } else {
                MLOG_INFO(T, "[SACP] PromptEnd 通知已发送: session_id={}, request_id={}",
                          session_id_, debug_opt(request_id));
            }
        } else if (cancel_in_progress) {
            MLOG_INFO(T, "[SACP] 取消超时，发送 PromptEnd (Cancelled): session_id={}", session_id_);
            auto r = co_await p_.notifier->notify_prompt_end(
                p_.project_id, session_id_, acp::StopReason::Cancelled,
                std::string("用户取消任务（Agent 响应超时）"), request_id);
            if (!r)
                MLOG_ERROR(T, "[SACP] 发送 PromptEnd (Cancelled) 通知失败: {}",
                           r.error().display());
        } else {
            MLOG_ERROR(T, "[SACP] Prompt 请求失败: {}", describe(answer.error()));
            auto r = co_await p_.notifier->notify_prompt_error(p_.project_id, session_id_,
                                                               answer.error(), request_id);
            if (!r)
                MLOG_ERROR(T, "[SACP] 发送 PromptError 通知失败: {}", r.error().display());
        }
    }

    // The session's final report: the errors of prompts that never got their turn, else the end
    // (or the agent's death) for whoever follows the session.
    asio::awaitable<void> end_of_session() {
        // These errors already tell their requests that the session is over, so no general report
        // follows them.
        if (co_await fail_queued_prompts())
            co_return;
        if (exited_abnormally()) {
            MLOG_WARN(T,
                      "[SACP] Agent 进程异常退出，发送 SSE 错误通知并断开连接: project_id={}, "
                      "session_id={}",
                      p_.project_id, session_id_);
            // No request id: this error concerns the whole session, not one prompt.
            auto r = co_await p_.notifier->notify_prompt_error(p_.project_id, session_id_,
                                                               token_error(), std::nullopt);
            if (!r)
                MLOG_ERROR(T, "[SACP] 发送 Agent 退出错误通知失败: {}", r.error().display());
            else
                MLOG_INFO(T, "[SACP] 已发送 Agent 退出错误通知: project_id={}", p_.project_id);
            co_return;
        }
        auto r = co_await p_.notifier->notify_prompt_end(p_.project_id, session_id_,
                                                         acp::StopReason::Cancelled,
                                                         std::string("用户取消任务"), std::nullopt);
        if (!r) {
            MLOG_ERROR(T, "[SACP] 发送 PromptEnd (Cancelled) 通知失败: {}", r.error().display());
        } else {
            MLOG_INFO(T,
                      "[SACP] 已发送 PromptEnd (Cancelled) 通知，状态将回退 Idle: project_id={}, "
                      "session_id={}",
                      p_.project_id, session_id_);
        }
    }

    AcpSessionParams& p_;
    JsonRpcConnection& conn_;
    std::string session_id_;
    // Both flags go from true to false once and are not set again. cancel_open_ is shared by run
    // and run_turn, so a channel found closed during a turn is not watched afterwards either.
    bool cancel_open_ = true;
    bool prompt_open_ = true;
};

// A large unsigned value would turn negative in the cast or overflow when converted to finer
// units. The cap is 315,360,000 s, about 3.2e17 ns, which fits a signed 64-bit count; smaller
// values pass unchanged.
std::chrono::milliseconds clamp_seconds(std::uint64_t secs) {
    constexpr std::uint64_t kMax = 10ull * 365 * 24 * 3600;  // keeps the timer arithmetic sane
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// Missing params are read as null and fail to parse, so the agent gets an "Invalid params" answer
// instead of waiting for one that does not come.
asio::awaitable<void> permission_request_entry(const IncomingMessage& message,
                                               Responder& responder) {
    auto read =
        sj::read_from_json<acp::RequestPermissionRequest>(message.params.value_or(json(nullptr)));
    if (!read) {
        (void)responder.respond_error(ProtocolError{acp::error_code::kInvalidParams,
                                                    "Invalid params",
                                                    json{{"details", read.error().display()}}});
        co_return;
    }
    auto sent = co_await handle_permission_request(std::move(*read), responder);
    if (!sent)
        MLOG_DEBUG(T, "[SACP] 权限应答未能发送: {}", describe(sent.error()));
}

// The handlers are plain lambdas that return an awaitable on every path, so even a fixed result
// has to come from a coroutine.
asio::awaitable<JsonRpcConnection::Dispatch> not_handled() {
    co_return JsonRpcConnection::Dispatch::NotHandled;
}

// The id is taken by value: an asio awaitable starts when it is awaited, after the lambda has
// returned, so its frame needs its own copy.
asio::awaitable<JsonRpcConnection::Dispatch> dropped_update(std::string project_id) {
    MLOG_DEBUG(T, "[SACP] 丢弃被放弃的 Prompt 的会话更新: project_id={}", project_id);
    co_return JsonRpcConnection::Dispatch::Handled;
}

}  // namespace

// Builds the _meta-style object of session/new. With a resume id of "abc" and no prompt addition
// it gives {"claudeCode":{"options":{"settingSources":["project"],"resume":"abc"}}}.
json build_new_session_meta(const agent_config::AgentStartConfig& config) {
    json meta = json::object();
    if (config.system_prompt_append)
        meta["systemPrompt"] = json{{"append", *config.system_prompt_append}};
    json options = json{{"settingSources", json::array({"project"})}};
    if (config.resume_session_id)
        options["resume"] = *config.resume_session_id;
    meta["claudeCode"] = json{{"options", std::move(options)}};
    // The runner's own keys win and are not merged: an extra "claudeCode" is ignored whole, while
    // an extra "systemPrompt" is used only if the config appends none. Extra metadata that is not
    // an object is ignored.
    if (config.extra_meta && config.extra_meta->is_object()) {
        for (const auto& [key, value] : config.extra_meta->items()) {
            if (!meta.contains(key))
                meta[key] = value;
        }
    }
    return meta;
}

// Works on its own copy, so the caller's params keep the real values. Params without a server
// array come back unchanged.
json mask_new_session_params(json params) {
    auto servers = params.find("mcpServers");
    if (servers == params.end() || !servers->is_array())
        return params;
    for (auto& server : *servers)
        shared_types::mask_mcp_server(server);
    return params;
}

// Takes the parameters by value so that they live in this coroutine's frame for as long as
// SessionLoop refers to them; the connection must outlive the call. Errors are returned for the
// start-up steps; once the loop runs, problems go to the notifier and the log, and the result is
// success.
asio::awaitable<RpcResult<void>> run_acp_session(AcpSessionParams params,
                                                 JsonRpcConnection& connection) {
    MLOG_DEBUG(T, "[SACP] 初始化 ACP 连接...");
    acp::InitializeRequest init;
    init.protocol_version = 1;
    init.client_info =
        acp::Implementation{"drovik-agent-runner", std::nullopt, "0.1.0", std::nullopt};
    auto initialized = co_await base::with_timeout(connection.request("initialize", json(init)),
                                                   params.timings.initialize_timeout);
    // Two layers: an empty result is the timeout, while an error inside the value is the agent's
    // refusal or a lost connection.
    if (!initialized) {
        co_return std::unexpected(
            own_error(-32000, fmt::format("[SACP] initialize 超时 ({}s)",
                                          seconds_text(params.timings.initialize_timeout))));
    }
    if (!initialized->value) {
        // Tells an agent whose output ended during start-up from one that answered with an error.
        // A timeout leaves the flag as it was.
        params.startup_output_ended->store(initialized->connection_lost);
        co_return std::unexpected(std::move(initialized->value.error()));
    }
    MLOG_INFO(T, "[SACP] ACP 连接初始化成功");

    json meta = build_new_session_meta(params.config);
    MLOG_INFO(T, "[SACP] 创建 ACP 会话...");
    acp::NewSessionRequest request{params.cwd.string(), params.mcp_servers, std::move(meta)};
    json new_params = request;
    // The log gets a masked copy; the unmasked params are sent below.
    MLOG_INFO(T, "new_session_request: {}", dump(mask_new_session_params(new_params)));
    // Kept unclamped for the timeout message; only the timer gets the capped value.
    const std::uint64_t limit_secs = params.config.new_session_timeout();
    auto created = co_await base::with_timeout(
        connection.request("session/new", std::move(new_params)), clamp_seconds(limit_secs));
    if (!created) {
        co_return std::unexpected(
            own_error(-32000, fmt::format("[SACP] new_session 超时 ({}s)", limit_secs)));
    }
    if (!created->value) {
        params.startup_output_ended->store(created->connection_lost);
        co_return std::unexpected(std::move(created->value.error()));
    }
    auto response = sj::read_from_json<acp::NewSessionResponse>(*created->value);
    if (!response) {
        co_return std::unexpected(ProtocolError{
            acp::error_code::kInternalError, "Internal error",
            json{{"details",
                  fmt::format("invalid session/new answer: {}", response.error().display())}}});
    }
    std::string session_id = std::move(response->session_id);
    MLOG_INFO(T, "[SACP] ACP 会话创建成功, session_id={}", session_id);
    // Sent before the loop starts, so the id is known before any prompt is served. If it cannot be
    // delivered, the session ends here.
    if (!params.session_id_tx.send(session_id)) {
        MLOG_ERROR(T, "[SACP] 无法发送会话 ID");
        co_return std::unexpected(own_error(-32001, "[SACP] 无法发送会话 ID"));
    }

    SessionLoop loop(params, connection, std::move(session_id));
    co_await loop.run();
    co_return RpcResult<void>{};
}

// Owns the connection for the whole session. The handlers are registered before run() starts, so
// the agent's first messages already find them. Exceptions end here in the log, since the
// coroutine is spawned with nobody awaiting it.
asio::awaitable<void> run_acp_connection(asio::posix::stream_descriptor agent_stdin,
                                         asio::posix::stream_descriptor agent_stdout,
                                         AcpSessionParams params) {
    try {
        auto ex = co_await asio::this_coro::executor;
        JsonRpcConnection connection(ex, std::move(agent_stdin), std::move(agent_stdout),
                                     kConnectionName);
        // The handlers capture copies, because `params` is moved into the session below while they
        // stay in use.
        connection.on_line([project_id = params.project_id, notifier = params.notifier,
                            discard = params.discard_updates](std::string_view line) {
            if (discard->load())
                return not_handled();  // dropped by the message handler
            return handle_text_chunk_line(project_id, notifier, line);
        });
        connection.on_message([project_id = params.project_id, notifier = params.notifier,
                               discard = params.discard_updates](const IncomingMessage& message) {
            // Only update notifications are dropped. Requests pass through, so an agent that asks
            // for a permission while being cancelled is not left waiting for an answer.
            if (discard->load() && !message.is_request() && message.method == "session/update")
                return dropped_update(project_id);
            return handle_session_update(project_id, notifier, message);
        });
        connection.on_request("session/request_permission", permission_request_entry);
        // Must come before the next statement, which moves `params` away.
        if (params.timings.parse_pool)
            connection.parse_large_lines_on(*params.timings.parse_pool);
        auto result = co_await connection.run(run_acp_session(std::move(params), connection));
        if (!result)
            MLOG_ERROR(T, "[SACP] Claude Code ACP Agent 连接失败: {}", describe(result.error()));
    } catch (const std::exception& e) {
        MLOG_ERROR(T, "[SACP] Claude Code ACP Agent 连接失败: {}", e.what());
    }
}

// Returns without waiting for the session. The caller learns of its progress through the channels,
// flags and notifier in `params`.
void open_acp_connection(asio::any_io_executor ex, asio::posix::stream_descriptor agent_stdin,
                         asio::posix::stream_descriptor agent_stdout, AcpSessionParams params) {
    base::spawn(
        ex, run_acp_connection(std::move(agent_stdin), std::move(agent_stdout), std::move(params)));
}

}  // namespace agent_abstraction::session
