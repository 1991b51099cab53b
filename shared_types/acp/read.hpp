/*
 * Binds the protocol's JSON keys to C++ members, one constexpr schema per record, and declares the
 * readers for types that a plain field list cannot describe. The generic reader is given
 * sj::tag<T>, which carries no data: it selects the overload for T and, through argument-dependent
 * lookup, brings this namespace's functions into reach of code in sj. The two kinds work together,
 * since a union reader in read.cpp picks a record by its tag and then reads it by the schema given
 * here. The tag keys themselves do not appear in the schemas.
 */
#pragma once
// Reading the protocol's records with the strict reader: `json::read_from_json<PromptResponse>(v)`
// or `json::read<SessionNotification>(text)`. Unknown keys are skipped; an update kind this client
// does not model reads as UnknownUpdate instead of refusing the notification. Kept free of
// std::expected so the fuzz build (clang) can include it.
#include <string>

#include "shared_types/acp/content.hpp"
#include "shared_types/acp/messages.hpp"
#include "shared_types/acp/session_update.hpp"
#include "shared_types/json/strict_reader.hpp"

namespace shared_types::acp {

namespace sj = shared_types::json;

// Tagged unions and wire enumerations: hand-written readers.
sj::Status json_read(sj::tag<ContentBlock>, sj::Source& src, ContentBlock& out);
// Told apart by which key is present, `text` being tried before `blob`, as these records carry no
// tag.
sj::Status json_read(sj::tag<std::variant<TextResourceContents, BlobResourceContents>>,
                     sj::Source& src,
                     std::variant<TextResourceContents, BlobResourceContents>& out);
// `type` must be `content`, `diff` or `terminal`; a missing tag is refused as well as an unknown
// one.
sj::Status json_read(sj::tag<ToolCallContent>, sj::Source& src, ToolCallContent& out);
// The tolerance for new kinds covers the tag's value only. A missing or non-string `sessionUpdate`
// key still fails, and so does a known kind whose record is malformed.
sj::Status json_read(sj::tag<SessionUpdate>, sj::Source& src, SessionUpdate& out);
// An absent `type` means stdio; a name other than stdio, http or sse is refused.
sj::Status json_read(sj::tag<McpServer>, sj::Source& src, McpServer& out);
// The tag key is `outcome`, not `type`. The selected alternative is filled by hand instead of by a
// schema, so a new key for it has to be added in read.cpp.
sj::Status json_read(sj::tag<RequestPermissionOutcome>, sj::Source& src,
                     RequestPermissionOutcome& out);
// This and the five readers after it share one template: the value must be a string from a fixed
// list of names, and on failure `out` keeps its old value.
sj::Status json_read(sj::tag<ToolKind>, sj::Source& src, ToolKind& out);
sj::Status json_read(sj::tag<ToolCallStatus>, sj::Source& src, ToolCallStatus& out);
sj::Status json_read(sj::tag<PlanEntryPriority>, sj::Source& src, PlanEntryPriority& out);
sj::Status json_read(sj::tag<PlanEntryStatus>, sj::Source& src, PlanEntryStatus& out);
sj::Status json_read(sj::tag<StopReason>, sj::Source& src, StopReason& out);
sj::Status json_read(sj::tag<PermissionOptionKind>, sj::Source& src, PermissionOptionKind& out);

// Each sj::field pairs a wire key with a pointer to member, so this is where `lastModified` meets
// last_modified. A member may be renamed freely, but changing a string changes the protocol. Since
// the return type is deduced, the body must be visible before any use, which keeps these functions
// in the header.
constexpr auto json_schema(sj::tag<Annotations>) {
    return sj::record<Annotations>("Annotations", sj::field("audience", &Annotations::audience),
                                   sj::field("lastModified", &Annotations::last_modified),
                                   sj::field("priority", &Annotations::priority),
                                   sj::field("_meta", &Annotations::meta));
}
// Reached from json_read(ContentBlock) once `type` was seen to be `text`. That key is not listed,
// as it has already done its work and is skipped like any unknown key.
constexpr auto json_schema(sj::tag<TextContent>) {
    return sj::record<TextContent>("TextContent", sj::field("text", &TextContent::text),
                                   sj::field("annotations", &TextContent::annotations),
                                   sj::field("_meta", &TextContent::meta));
}
constexpr auto json_schema(sj::tag<ImageContent>) {
    return sj::record<ImageContent>("ImageContent", sj::field("data", &ImageContent::data),
                                    sj::field("mimeType", &ImageContent::mime_type),
                                    sj::field("uri", &ImageContent::uri),
                                    sj::field("annotations", &ImageContent::annotations),
                                    sj::field("_meta", &ImageContent::meta));
}
// The image record's keys without `uri`; a `uri` sent with audio is skipped as an unknown key.
constexpr auto json_schema(sj::tag<AudioContent>) {
    return sj::record<AudioContent>("AudioContent", sj::field("data", &AudioContent::data),
                                    sj::field("mimeType", &AudioContent::mime_type),
                                    sj::field("annotations", &AudioContent::annotations),
                                    sj::field("_meta", &AudioContent::meta));
}
// Chosen by the tag `resource_link`. It describes a resource by `uri` and has no key for the
// contents, which travel in the EmbeddedResource alternative instead.
constexpr auto json_schema(sj::tag<ResourceLink>) {
    return sj::record<ResourceLink>(
        "ResourceLink", sj::field("uri", &ResourceLink::uri),
        sj::field("name", &ResourceLink::name), sj::field("title", &ResourceLink::title),
        sj::field("description", &ResourceLink::description),
        sj::field("mimeType", &ResourceLink::mime_type), sj::field("size", &ResourceLink::size),
        sj::field("annotations", &ResourceLink::annotations),
        sj::field("_meta", &ResourceLink::meta));
}
// `text` is both a field and the mark by which the untagged union recognises this record. Renaming
// the key here means changing the contains() test in read.cpp as well.
constexpr auto json_schema(sj::tag<TextResourceContents>) {
    return sj::record<TextResourceContents>("TextResourceContents",
                                            sj::field("uri", &TextResourceContents::uri),
                                            sj::field("text", &TextResourceContents::text),
                                            sj::field("mimeType", &TextResourceContents::mime_type),
                                            sj::field("_meta", &TextResourceContents::meta));
}
// Within the union this record is reached only if `text` is absent, so an object holding both keys
// loses its `blob` as an unknown key.
constexpr auto json_schema(sj::tag<BlobResourceContents>) {
    return sj::record<BlobResourceContents>("BlobResourceContents",
                                            sj::field("uri", &BlobResourceContents::uri),
                                            sj::field("blob", &BlobResourceContents::blob),
                                            sj::field("mimeType", &BlobResourceContents::mime_type),
                                            sj::field("_meta", &BlobResourceContents::meta));
}
// `annotations` belongs to this wrapper, whereas `uri` and `mimeType` belong to the contents
// records above. An `annotations` key placed inside the contents would be skipped.
constexpr auto json_schema(sj::tag<EmbeddedResource>) {
    return sj::record<EmbeddedResource>("EmbeddedResource",
                                        sj::field("resource", &EmbeddedResource::resource),
                                        sj::field("annotations", &EmbeddedResource::annotations),
                                        sj::field("_meta", &EmbeddedResource::meta));
}
// In `{"type": "content", "content": ...}` the word serves twice: as the tag's value, which
// selects this record, and as the key of the block. The record name `Content` is a string of its
// own and need not match the C++ type.
constexpr auto json_schema(sj::tag<ToolCallContentBlock>) {
    return sj::record<ToolCallContentBlock>("Content",
                                            sj::field("content", &ToolCallContentBlock::content),
                                            sj::field("_meta", &ToolCallContentBlock::meta));
}
// The writer always emits `newText` but leaves `oldText` to put_opt, so a diff without `oldText`
// is ordinary input.
constexpr auto json_schema(sj::tag<Diff>) {
    return sj::record<Diff>("Diff", sj::field("path", &Diff::path),
                            sj::field("oldText", &Diff::old_text),
                            sj::field("newText", &Diff::new_text), sj::field("_meta", &Diff::meta));
}
constexpr auto json_schema(sj::tag<TerminalContent>) {
    return sj::record<TerminalContent>("Terminal",
                                       sj::field("terminalId", &TerminalContent::terminal_id),
                                       sj::field("_meta", &TerminalContent::meta));
}
// `line` is optional on the writing side, so a location may consist of `path` alone.
constexpr auto json_schema(sj::tag<ToolCallLocation>) {
    return sj::record<ToolCallLocation>(
        "ToolCallLocation", sj::field("path", &ToolCallLocation::path),
        sj::field("line", &ToolCallLocation::line), sj::field("_meta", &ToolCallLocation::meta));
}
// The four defaulted fields are the ones to_json(ToolCall) omits when they hold Other, Pending or
// an empty list. A call written as only `toolCallId` and `title` must therefore be readable. The
// round trip keeps its meaning only while the members' initial values are those same ones, so
// change the marks, the initial values and the writer together.
constexpr auto json_schema(sj::tag<ToolCall>) {
    using P = sj::Presence;
    return sj::record<ToolCall>(
        "ToolCall", sj::field("toolCallId", &ToolCall::tool_call_id),
        sj::field("title", &ToolCall::title), sj::field("kind", &ToolCall::kind, P::defaulted),
        sj::field("status", &ToolCall::status, P::defaulted),
        sj::field("content", &ToolCall::content, P::defaulted),
        sj::field("locations", &ToolCall::locations, P::defaulted),
        sj::field("rawInput", &ToolCall::raw_input), sj::field("rawOutput", &ToolCall::raw_output),
        sj::field("_meta", &ToolCall::meta));
}
// Unlike ToolCall, nothing is marked defaulted here. Members such as `kind` and `status` are
// optionals, which lets an update that does not mention a status be told from one that sets it to
// pending. Filling in defaults would erase that difference.
constexpr auto json_schema(sj::tag<ToolCallUpdate>) {
    return sj::record<ToolCallUpdate>(
        "ToolCallUpdate", sj::field("toolCallId", &ToolCallUpdate::tool_call_id),
        sj::field("kind", &ToolCallUpdate::kind), sj::field("status", &ToolCallUpdate::status),
        sj::field("title", &ToolCallUpdate::title), sj::field("content", &ToolCallUpdate::content),
        sj::field("locations", &ToolCallUpdate::locations),
        sj::field("rawInput", &ToolCallUpdate::raw_input),
        sj::field("rawOutput", &ToolCallUpdate::raw_output),
        sj::field("_meta", &ToolCallUpdate::meta));
}
// `priority` and `status` carry no default mark, in contrast to the status of a ToolCall, and the
// writer emits both for every entry, including pending ones.
constexpr auto json_schema(sj::tag<PlanEntry>) {
    return sj::record<PlanEntry>("PlanEntry", sj::field("content", &PlanEntry::content),
                                 sj::field("priority", &PlanEntry::priority),
                                 sj::field("status", &PlanEntry::status),
                                 sj::field("_meta", &PlanEntry::meta));
}
constexpr auto json_schema(sj::tag<Plan>) {
    return sj::record<Plan>("Plan", sj::field("entries", &Plan::entries),
                            sj::field("_meta", &Plan::meta));
}
// to_json(AvailableCommand) builds this object inline from `hint` and the meta value, so a key
// added to this schema needs a matching line there.
constexpr auto json_schema(sj::tag<AvailableCommandInput>) {
    return sj::record<AvailableCommandInput>("UnstructuredCommandInput",
                                             sj::field("hint", &AvailableCommandInput::hint),
                                             sj::field("_meta", &AvailableCommandInput::meta));
}
// The writer emits `"input": null` for a command that takes none instead of dropping the key, so
// null has to stay readable here.
constexpr auto json_schema(sj::tag<AvailableCommand>) {
    return sj::record<AvailableCommand>(
        "AvailableCommand", sj::field("name", &AvailableCommand::name),
        sj::field("description", &AvailableCommand::description),
        sj::field("input", &AvailableCommand::input), sj::field("_meta", &AvailableCommand::meta));
}
// The wire key is `availableCommands`; the snake case `available_commands` appears only as the
// outer key that notify_payload puts around this record.
constexpr auto json_schema(sj::tag<AvailableCommandsUpdate>) {
    return sj::record<AvailableCommandsUpdate>(
        "AvailableCommandsUpdate",
        sj::field("availableCommands", &AvailableCommandsUpdate::available_commands),
        sj::field("_meta", &AvailableCommandsUpdate::meta));
}
// As with the commands update, the record uses `currentModeId`, while notify_payload wraps it
// under `current_mode_id`.
constexpr auto json_schema(sj::tag<CurrentModeUpdate>) {
    return sj::record<CurrentModeUpdate>(
        "CurrentModeUpdate", sj::field("currentModeId", &CurrentModeUpdate::current_mode_id),
        sj::field("_meta", &CurrentModeUpdate::meta));
}
// Serves the user, agent and thought chunks alike, so the record does not say which one it is;
// only the `sessionUpdate` tag does. The reader copies the members over by name, so a field added
// here must also be moved in json_read(SessionUpdate).
constexpr auto json_schema(sj::tag<ContentChunk>) {
    return sj::record<ContentChunk>("ContentChunk", sj::field("content", &ContentChunk::content),
                                    sj::field("_meta", &ContentChunk::meta));
}
// `update` goes through the hand-written union reader, which is why a notification with an
// unmodelled kind still reads.
constexpr auto json_schema(sj::tag<SessionNotification>) {
    return sj::record<SessionNotification>("SessionNotification",
                                           sj::field("sessionId", &SessionNotification::session_id),
                                           sj::field("update", &SessionNotification::update),
                                           sj::field("_meta", &SessionNotification::meta));
}
// The keys are those of a JSON-RPC error object, which explains why this is the one schema here
// without `_meta`.
constexpr auto json_schema(sj::tag<ProtocolError>) {
    return sj::record<ProtocolError>("Error", sj::field("code", &ProtocolError::code),
                                     sj::field("message", &ProtocolError::message),
                                     sj::field("data", &ProtocolError::data));
}
// Both flags are defaulted, so `{}` is a valid value and a peer need only name the capabilities it
// wants to state.
constexpr auto json_schema(sj::tag<FileSystemCapability>) {
    using P = sj::Presence;
    return sj::record<FileSystemCapability>(
        "FileSystemCapability",
        sj::field("readTextFile", &FileSystemCapability::read_text_file, P::defaulted),
        sj::field("writeTextFile", &FileSystemCapability::write_text_file, P::defaulted),
        sj::field("_meta", &FileSystemCapability::meta));
}
// Defaults apply at this level too: `{}` is accepted, as is an object that gives `terminal`
// without `fs`.
constexpr auto json_schema(sj::tag<ClientCapabilities>) {
    using P = sj::Presence;
    return sj::record<ClientCapabilities>(
        "ClientCapabilities", sj::field("fs", &ClientCapabilities::fs, P::defaulted),
        sj::field("terminal", &ClientCapabilities::terminal, P::defaulted),
        sj::field("_meta", &ClientCapabilities::meta));
}
constexpr auto json_schema(sj::tag<Implementation>) {
    return sj::record<Implementation>("Implementation", sj::field("name", &Implementation::name),
                                      sj::field("title", &Implementation::title),
                                      sj::field("version", &Implementation::version),
                                      sj::field("_meta", &Implementation::meta));
}
// Capabilities may be left out, but `protocolVersion` has no default mark, so a missing version is
// not quietly filled in by one.
constexpr auto json_schema(sj::tag<InitializeRequest>) {
    using P = sj::Presence;
    return sj::record<InitializeRequest>(
        "InitializeRequest", sj::field("protocolVersion", &InitializeRequest::protocol_version),
        sj::field("clientCapabilities", &InitializeRequest::client_capabilities, P::defaulted),
        sj::field("clientInfo", &InitializeRequest::client_info),
        sj::field("_meta", &InitializeRequest::meta));
}
// Mirrors the request: `agentCapabilities` and `authMethods` are the parts an agent may omit by
// default mark, and `protocolVersion` is again not among them.
constexpr auto json_schema(sj::tag<InitializeResponse>) {
    using P = sj::Presence;
    return sj::record<InitializeResponse>(
        "InitializeResponse", sj::field("protocolVersion", &InitializeResponse::protocol_version),
        sj::field("agentCapabilities", &InitializeResponse::agent_capabilities, P::defaulted),
        sj::field("authMethods", &InitializeResponse::auth_methods, P::defaulted),
        sj::field("agentInfo", &InitializeResponse::agent_info),
        sj::field("_meta", &InitializeResponse::meta));
}
// A variable is written as `{"name": "PATH", "value": "/bin"}`. Its name is data, not a key,
// because the schema's keys are fixed at compile time; a `{"PATH": "/bin"}` map does not fit.
constexpr auto json_schema(sj::tag<EnvVariable>) {
    return sj::record<EnvVariable>("EnvVariable", sj::field("name", &EnvVariable::name),
                                   sj::field("value", &EnvVariable::value),
                                   sj::field("_meta", &EnvVariable::meta));
}
constexpr auto json_schema(sj::tag<HttpHeader>) {
    return sj::record<HttpHeader>("HttpHeader", sj::field("name", &HttpHeader::name),
                                  sj::field("value", &HttpHeader::value),
                                  sj::field("_meta", &HttpHeader::meta));
}
// Also receives every server object without a `type`. One that carries `url` but no tag is
// therefore read against these keys, not as an HTTP server.
constexpr auto json_schema(sj::tag<McpServerStdio>) {
    return sj::record<McpServerStdio>(
        "McpServerStdio", sj::field("name", &McpServerStdio::name),
        sj::field("command", &McpServerStdio::command), sj::field("args", &McpServerStdio::args),
        sj::field("env", &McpServerStdio::env), sj::field("_meta", &McpServerStdio::meta));
}
constexpr auto json_schema(sj::tag<McpServerHttp>) {
    return sj::record<McpServerHttp>("McpServerHttp", sj::field("name", &McpServerHttp::name),
                                     sj::field("url", &McpServerHttp::url),
                                     sj::field("headers", &McpServerHttp::headers),
                                     sj::field("_meta", &McpServerHttp::meta));
}
// The keys equal those of McpServerHttp, so nothing but the tag tells the two apart; the reader
// could not infer the transport from the fields.
constexpr auto json_schema(sj::tag<McpServerSse>) {
    return sj::record<McpServerSse>("McpServerSse", sj::field("name", &McpServerSse::name),
                                    sj::field("url", &McpServerSse::url),
                                    sj::field("headers", &McpServerSse::headers),
                                    sj::field("_meta", &McpServerSse::meta));
}
constexpr auto json_schema(sj::tag<NewSessionRequest>) {
    return sj::record<NewSessionRequest>("NewSessionRequest",
                                         sj::field("cwd", &NewSessionRequest::cwd),
                                         sj::field("mcpServers", &NewSessionRequest::mcp_servers),
                                         sj::field("_meta", &NewSessionRequest::meta));
}
constexpr auto json_schema(sj::tag<NewSessionResponse>) {
    return sj::record<NewSessionResponse>("NewSessionResponse",
                                          sj::field("sessionId", &NewSessionResponse::session_id),
                                          sj::field("modes", &NewSessionResponse::modes),
                                          sj::field("models", &NewSessionResponse::models),
                                          sj::field("_meta", &NewSessionResponse::meta));
}
constexpr auto json_schema(sj::tag<PromptRequest>) {
    return sj::record<PromptRequest>(
        "PromptRequest", sj::field("sessionId", &PromptRequest::session_id),
        sj::field("prompt", &PromptRequest::prompt), sj::field("_meta", &PromptRequest::meta));
}
// Stop reasons form a closed set: a name outside the table is an error, with no raw fallback like
// the one session updates have.
constexpr auto json_schema(sj::tag<PromptResponse>) {
    return sj::record<PromptResponse>("PromptResponse",
                                      sj::field("stopReason", &PromptResponse::stop_reason),
                                      sj::field("_meta", &PromptResponse::meta));
}
constexpr auto json_schema(sj::tag<CancelNotification>) {
    return sj::record<CancelNotification>("CancelNotification",
                                          sj::field("sessionId", &CancelNotification::session_id),
                                          sj::field("_meta", &CancelNotification::meta));
}
// `optionId` is the handle for the answer: a selected outcome carries an `optionId` of its own and
// none of the other keys listed here.
constexpr auto json_schema(sj::tag<PermissionOption>) {
    return sj::record<PermissionOption>(
        "PermissionOption", sj::field("optionId", &PermissionOption::option_id),
        sj::field("name", &PermissionOption::name), sj::field("kind", &PermissionOption::kind),
        sj::field("_meta", &PermissionOption::meta));
}
constexpr auto json_schema(sj::tag<RequestPermissionRequest>) {
    return sj::record<RequestPermissionRequest>(
        "RequestPermissionRequest", sj::field("sessionId", &RequestPermissionRequest::session_id),
        sj::field("toolCall", &RequestPermissionRequest::tool_call),
        sj::field("options", &RequestPermissionRequest::options),
        sj::field("_meta", &RequestPermissionRequest::meta));
}
// The word `outcome` nests, as in `{"outcome": {"outcome": "selected", "optionId": "a"}}`. The
// outer one is this field, the inner one is the tag that json_read(RequestPermissionOutcome) looks
// up.
constexpr auto json_schema(sj::tag<RequestPermissionResponse>) {
    return sj::record<RequestPermissionResponse>(
        "RequestPermissionResponse", sj::field("outcome", &RequestPermissionResponse::outcome),
        sj::field("_meta", &RequestPermissionResponse::meta));
}

}  // namespace shared_types::acp
