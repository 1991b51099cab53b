// libFuzzer target for the ACP record reader: any bytes either are refused or read into a
// record whose protocol form reads back to the same record.
// Sources: shared_types/acp/*.cpp, shared_types/json/reader/*.cpp, text_forms.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared_types/acp/read.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the record, the rest is the JSON text.
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: {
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
