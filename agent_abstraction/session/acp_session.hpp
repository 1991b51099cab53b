#pragma once
// The main task of an agent's connection: start-up (initialize, session/new, session id handover)
// and the request loop (prompt turns one at a time, cancel requests, end on cancel_token).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_abstraction/session/acp_connection.hpp"
#include "agent_abstraction/session/acp_jsonrpc.hpp"

namespace agent_abstraction::session {

boost::asio::awaitable<RpcResult<void>> run_acp_session(AcpSessionParams params,
                                                        JsonRpcConnection& connection);

// The `_meta` of session/new: systemPrompt.append, claudeCode.options {settingSources, resume},
// then the entries of extra_meta whose keys are not taken yet.
nlohmann::json build_new_session_meta(const agent_config::AgentStartConfig& config);

// session/new parameters with every MCP environment value and header value shown as "****", and
// the servers' addresses and arguments masked (secret arguments, URLs' user information).
nlohmann::json mask_new_session_params(nlohmann::json params);

}  // namespace agent_abstraction::session
