/*
 * Holds the messages as plain value types that own their data and compare member by member,
 * `_meta` included. They follow a session's course: initialize, open a session, send prompts under
 * its session_id, answer permission requests, cancel. The to_json overloads at the end turn them
 * into JSON; for reading, there are lookups from wire names to enum values and
 * request_id_from_meta. Payloads the client need not interpret stay as raw JSON. Choices between
 * shapes are variants, whose alternative decides the keys that are written.
 */
#pragma once
// Agent Client Protocol requests, responses and notifications that the client sends or receives,
// and the protocol error record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_types/acp/content.hpp"
#include "shared_types/acp/session_update.hpp"

namespace shared_types::acp {

// JSON-RPC error object as the connection receives or makes it.
struct ProtocolError {
    // The default 0 matches none of the constants in error_code, so whoever makes an error has to
    // set a code.
    std::int32_t code = 0;
    std::string message;
    // Absent leaves the key out, while a present JSON null is written as null; the two also
    // compare unequal.
    std::optional<nlohmann::json> data;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

namespace error_code {
// The codes from -32700 to -32600 are those JSON-RPC 2.0 defines; -32000 and -32002 lie in the
// range it leaves to implementations.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kAuthRequired = -32000;
inline constexpr std::int32_t kResourceNotFound = -32002;
}  // namespace error_code

// Both flags start false, so a client announces file access only where it has set it.
struct FileSystemCapability {
    bool read_text_file = false;
    bool write_text_file = false;
    Meta meta;
    friend bool operator==(const FileSystemCapability&, const FileSystemCapability&) = default;
};
struct ClientCapabilities {
    FileSystemCapability fs;
    bool terminal = false;
    Meta meta;
    friend bool operator==(const ClientCapabilities&, const ClientCapabilities&) = default;
};
// Describes either side of the connection: client_info in the request, agent_info in the response.
struct Implementation {
    std::string name;
    std::optional<std::string> title;  // written as null when absent
    std::string version;
    Meta meta;
    friend bool operator==(const Implementation&, const Implementation&) = default;
};

struct InitializeRequest {
    // Written in every request, also when left at this default.
    std::uint16_t protocol_version = 1;
    ClientCapabilities client_capabilities;
    std::optional<Implementation> client_info;
    Meta meta;
    friend bool operator==(const InitializeRequest&, const InitializeRequest&) = default;
};
struct InitializeResponse {
    std::uint16_t protocol_version = 1;
    // Starts as {} and auth_methods as [], so a response built with defaults writes those shapes
    // and not null.
    nlohmann::json agent_capabilities = nlohmann::json::object();  // kept as received
    nlohmann::json auth_methods = nlohmann::json::array();         // kept as received
    std::optional<Implementation> agent_info;
    Meta meta;
    friend bool operator==(const InitializeResponse&, const InitializeResponse&) = default;
};

struct EnvVariable {
    std::string name;
    std::string value;
    Meta meta;
    friend bool operator==(const EnvVariable&, const EnvVariable&) = default;
};
struct HttpHeader {
    std::string name;
    std::string value;
    Meta meta;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
// Written without a "type" key.
struct McpServerStdio {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    // A vector and not a map, so order and repeated names are kept.
    std::vector<EnvVariable> env;
    Meta meta;
    friend bool operator==(const McpServerStdio&, const McpServerStdio&) = default;
};
// "type": "http"
struct McpServerHttp {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    Meta meta;
    friend bool operator==(const McpServerHttp&, const McpServerHttp&) = default;
};
// "type": "sse"
struct McpServerSse {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    Meta meta;
    friend bool operator==(const McpServerSse&, const McpServerSse&) = default;
};
using McpServer = std::variant<McpServerStdio, McpServerHttp, McpServerSse>;

struct NewSessionRequest {
    // Written exactly as given; to_json neither checks nor normalises the path.
    std::string cwd;
    std::vector<McpServer> mcp_servers;  // always written, [] when empty
    Meta meta;
    friend bool operator==(const NewSessionRequest&, const NewSessionRequest&) = default;
};
struct NewSessionResponse {
    std::string session_id;
    // An absent value drops the key from the JSON, whereas a stored null would be written, so the
    // two stay distinct.
    std::optional<nlohmann::json> modes;   // kept as received
    std::optional<nlohmann::json> models;  // kept as received
    Meta meta;
    friend bool operator==(const NewSessionResponse&, const NewSessionResponse&) = default;
};

struct PromptRequest {
    std::string session_id;
    // Mixed block kinds are allowed, and their order is the order on the wire.
    std::vector<ContentBlock> prompt;
    Meta meta;
    friend bool operator==(const PromptRequest&, const PromptRequest&) = default;
};

// The enumerators' order must match kStopReasonNames, since both conversions work by position:
// Refusal is 3, and entry 3 is "refusal". A new reason needs its name at the same index and a
// larger array size.
enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
inline constexpr std::array<std::string_view, 5> kStopReasonNames = {
    "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled"};
std::string_view to_string(StopReason r);  // the wire value, "end_turn" ...
std::optional<StopReason> stop_reason_from(std::string_view s);

struct PromptResponse {
    // A default-built response reads as a normal end of turn, so code that makes one for another
    // reason must set this.
    StopReason stop_reason = StopReason::EndTurn;
    Meta meta;
    friend bool operator==(const PromptResponse&, const PromptResponse&) = default;
};

// Names only the session, not a particular prompt within it.
struct CancelNotification {
    std::string session_id;
    Meta meta;
    friend bool operator==(const CancelNotification&, const CancelNotification&) = default;
};

// Tied by position to kPermissionOptionKindNames in the same way: RejectOnce is 2 and is written
// as "reject_once".
enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
inline constexpr std::array<std::string_view, 4> kPermissionOptionKindNames = {
    "allow_once", "allow_always", "reject_once", "reject_always"};
std::string_view to_string(PermissionOptionKind k);
// Gives nullopt for an unknown name, so the caller has to decide how to treat a kind it does not
// know.
std::optional<PermissionOptionKind> permission_option_kind_from(std::string_view s);

struct PermissionOption {
    std::string option_id;
    std::string name;
    // An option whose kind is never set goes out as "allow_once"; set it explicitly for the other
    // kinds.
    PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
    Meta meta;
    friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
struct RequestPermissionRequest {
    std::string session_id;
    ToolCallUpdate tool_call;
    std::vector<PermissionOption> options;
    Meta meta;
    friend bool operator==(const RequestPermissionRequest&,
                           const RequestPermissionRequest&) = default;
};

// {"outcome":"cancelled"} or {"outcome":"selected","optionId":...}
struct PermissionCancelled {
    // Has no members, so two cancelled outcomes are equal whenever they are compared.
    friend bool operator==(const PermissionCancelled&, const PermissionCancelled&) = default;
};
struct PermissionSelected {
    // The option_id of the PermissionOption that was chosen, not its display name or kind.
    std::string option_id;
    Meta meta;
    friend bool operator==(const PermissionSelected&, const PermissionSelected&) = default;
};
using RequestPermissionOutcome = std::variant<PermissionCancelled, PermissionSelected>;

struct RequestPermissionResponse {
    // PermissionCancelled is the variant's first alternative, so a default-built response means
    // cancelled and grants nothing. Reordering the alternatives would change that default.
    RequestPermissionOutcome outcome;
    Meta meta;
    friend bool operator==(const RequestPermissionResponse&,
                           const RequestPermissionResponse&) = default;
};

// The string entry "request_id" of a `_meta` object; absent when `_meta` is absent, has no such
// entry, or the entry is not a string.
std::optional<std::string> request_id_from_meta(const Meta& meta);

// nlohmann::json finds these by argument-dependent lookup, so they must stay in the namespace of
// their types. That is what lets a message be assigned straight to a json value or nested in
// another message.
void to_json(nlohmann::json& j, const ProtocolError& e);
void to_json(nlohmann::json& j, const Implementation& i);
void to_json(nlohmann::json& j, const InitializeRequest& r);
void to_json(nlohmann::json& j, const InitializeResponse& r);
void to_json(nlohmann::json& j, const McpServer& s);
void to_json(nlohmann::json& j, const NewSessionRequest& r);
void to_json(nlohmann::json& j, const NewSessionResponse& r);
void to_json(nlohmann::json& j, const PromptRequest& r);
void to_json(nlohmann::json& j, const PromptResponse& r);
void to_json(nlohmann::json& j, const CancelNotification& n);
void to_json(nlohmann::json& j, const PermissionOption& o);
void to_json(nlohmann::json& j, const RequestPermissionRequest& r);
void to_json(nlohmann::json& j, const RequestPermissionResponse& r);

}  // namespace shared_types::acp
