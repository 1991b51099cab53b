// libFuzzer target for the ACP record reader: any bytes either are refused or read into a
// record whose protocol form reads back to the same record. A line the text chunk reader takes
// must read the same through the tree.
// Sources: shared_types/acp/*.cpp, shared_types/json/reader/*.cpp, text_forms.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared_types/acp/read.hpp"
#include "shared_types/acp/text_chunk.hpp"
#include "shared_types/json/bounded_parse.hpp"

namespace {

namespace acp = shared_types::acp;
namespace sj = shared_types::json;

template <class T>
void round_trip(std::string_view bytes) {
    auto first = sj::read<T>(bytes);
    if (!first)
        return;
    const nlohmann::json written = first.value();
    auto second = sj::read_from_json<T>(written);
    if (!second)
        std::abort();  // our own output must read back
    const nlohmann::json rewritten = second.value();
    if (rewritten != written)
        std::abort();
}

// What the tree makes of a line the text chunk reader took: the same session, kind and payload.
void same_as_tree(std::string_view line) {
    const auto chunk = acp::read_text_chunk_line(line);
    if (!chunk)
        return;
    const auto msg = sj::parse_bounded(line);
    if (!msg || !msg->is_object() || msg->contains("id") || !msg->contains("params") ||
        msg->value("method", std::string()) != "session/update")
        std::abort();
    auto n = sj::read_from_json<acp::SessionNotification>(msg->at("params"));
    if (!n || n->session_id != chunk->session_id ||
        acp::session_update_kind(n->update) != chunk->kind)
        std::abort();
    nlohmann::json payload = acp::notify_payload(n->update);
    if (auto id = acp::request_id_from_meta(n->meta))
        payload["request_id"] = *id;
    if (payload.dump() != acp::text_chunk_payload(*chunk) ||
        chunk->request_id != acp::request_id_from_meta(n->meta))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the record, the rest is the JSON text.
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: {
            same_as_tree(bytes);
            auto n = sj::read<acp::SessionNotification>(bytes);
            if (n)
                (void)acp::notify_payload(n->update);
            round_trip<acp::SessionNotification>(bytes);
            break;
        }
        case 1:
            round_trip<acp::RequestPermissionRequest>(bytes);
            break;
        case 2:
            round_trip<acp::PromptRequest>(bytes);
            break;
        case 3:
            round_trip<acp::NewSessionRequest>(bytes);
            break;
        case 4:
            round_trip<acp::PromptResponse>(bytes);
            round_trip<acp::RequestPermissionResponse>(bytes);
            break;
        default:
            round_trip<acp::ProtocolError>(bytes);
            round_trip<acp::InitializeResponse>(bytes);
            break;
    }
    return 0;
}
