/*
 * Turns a list of attachments into one log line by building a DebugValue tree and rendering it
 * once at the end. For each item, attachment_value() picks the kind, takes the shared fields from
 * record_value() and appends the kind's own field where it has one; record_value() asks
 * source_value() for the data source. Shortening and masking happen in source_value(), so a new
 * kind of source has to settle there what may be printed.
 */
#include "shared_types/model/attachment.hpp"

#include "base/util/secret_text.hpp"
#include "base/util/utf8.hpp"
#include "shared_types/json/text_forms.hpp"
#include "shared_types/model/debug_form.hpp"

namespace shared_types {
namespace {

// Bytes of Base64 data shown in logs; enough to recognise a file type, not its content.
constexpr std::size_t kBase64LogPrefix = 8;

DebugValue source_value(const AttachmentSource& source) {
    struct Visitor {
        DebugValue operator()(const AttachmentSource::FilePath& s) const {
            // add() returns a reference to the temporary record; returning by value copies the
            // record before the temporary ends, where a reference return type would dangle.
            return DebugValue::record("FilePath").add("path", DebugValue::text(s.path));
        }
        DebugValue operator()(const AttachmentSource::Base64& s) const {
            // Nothing here checks that the string is Base64, so the cut comes from utf8_floor()
            // and is not fixed at byte 8. The 12-byte "iVBORw0KGgoA" prints as "iVBORw0K"... (12
            // bytes). Data of 8 bytes or less gets no dots but still its length, which counts the
            // encoded text.
            std::string data = json::quote_text(
                s.data.substr(0, base::utf8_floor(s.data, kBase64LogPrefix)));
            if (s.data.size() > kBase64LogPrefix)
                data += "...";
            data += " (" + std::to_string(s.data.size()) + " bytes)";
            return DebugValue::record("Base64")
                .add("data", DebugValue::atom(std::move(data)))
                .add("mime_type", DebugValue::text(s.mime_type));
        }
        DebugValue operator()(const AttachmentSource::Url& s) const {
            // A signed address carries its signature in the query.
            return DebugValue::record("Url").add(
                "url", DebugValue::text(base::mask_secrets_in_address(s.url)));
        }
    };
    return std::visit(Visitor{}, source.value);
}

// The record with the fields every kind has, in declaration order, then `extra`.
template <class A>
DebugValue record_value(std::string name, const A& a) {
    DebugValue v = DebugValue::record(std::move(name));
    v.add("id", DebugValue::text(a.id)).add("source", source_value(a.source));
    // Decided at compile time: TextAttachment has no such member and skips the step. It stands
    // between source and filename to keep the order of the members.
    if constexpr (requires { a.mime_type; })
        v.add("mime_type", DebugValue::text(a.mime_type));
    v.add("filename", debug_optional_text(a.filename))
        .add("description", debug_optional_text(a.description));
    return v;
}

DebugValue attachment_value(const Attachment& attachment) {
    struct Visitor {
        DebugValue operator()(const TextAttachment& a) const {
            return DebugValue::tuple("Text").add(record_value("TextAttachment", a));
        }
        DebugValue operator()(const ImageAttachment& a) const {
            DebugValue v = record_value("ImageAttachment", a);
            v.add("dimensions", debug_optional(a.dimensions, [](const ImageDimensions& d) {
                      return DebugValue::record("ImageDimensions")
                          .add("width", DebugValue::atom(std::to_string(d.width)))
                          .add("height", DebugValue::atom(std::to_string(d.height)));
                  }));
            return DebugValue::tuple("Image").add(std::move(v));
        }
        DebugValue operator()(const AudioAttachment& a) const {
            DebugValue v = record_value("AudioAttachment", a);
            // std::to_string would always print six decimals, 1.5 as 1.500000, so the float
            // formatter of text_forms is used.
            v.add("duration", debug_optional(a.duration, [](double d) {
                      return DebugValue::atom(json::format_float_debug(d));
                  }));
            return DebugValue::tuple("Audio").add(std::move(v));
        }
        DebugValue operator()(const DocumentAttachment& a) const {
            DebugValue v = record_value("DocumentAttachment", a);
            v.add("size", debug_optional(a.size, [](std::uint64_t size) {
                      return DebugValue::atom(std::to_string(size));
                  }));
            return DebugValue::tuple("Document").add(std::move(v));
        }
    };
    return std::visit(Visitor{}, attachment.value);
}

}  // namespace

std::string_view Attachment::id() const {
    // The explicit return type matters: without it the lambda would return a copy of the string,
    // and the view would point into that dead copy. As written, the view lasts until the
    // attachment is changed or destroyed.
    return std::visit([](const auto& a) -> std::string_view { return a.id; }, value);
}

std::string debug_form(const std::vector<Attachment>& attachments) {
    DebugValue list = DebugValue::list();
    for (const auto& a : attachments)
        list.add(attachment_value(a));
    return list.render(false);
}

}  // namespace shared_types
