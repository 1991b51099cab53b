/*
 * Models an attachment as two nested tagged unions: an Attachment holds one of four records, and
 * each record holds an AttachmentSource with one of three origins. The json_schema overloads at
 * the end describe the same tree to the JSON reader, one per type, with the outer overloads naming
 * the inner types as alternatives. Optional members stay empty when there is no value, and the
 * defaulted comparisons go through the whole tree. The types hold what they are given; they do not
 * load, decode or compare any data.
 */
#pragma once
// Attachments of a chat request: texts, images, audio and documents, each naming where its data
// is. Read from the request body only (never written as JSON).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_types/json/strict_reader.hpp"

namespace shared_types {

// Where an attachment's data comes from, tagged "source_type"/"data" on the wire.
struct AttachmentSource {
    struct FilePath {
        std::string path;  // relative to the request's project directory
        friend bool operator==(const FilePath&, const FilePath&) = default;
    };
    struct Base64 {
        // Still in its encoded form.
        std::string data;
        std::string mime_type;
        friend bool operator==(const Base64&, const Base64&) = default;
    };
    struct Url {
        // May carry a signature in its query; debug_form() passes it through the masking step
        // before printing.
        std::string url;
        friend bool operator==(const Url&, const Url&) = default;
    };
    // A default-constructed source is a FilePath with an empty path, not an empty state. A new
    // alternative also needs an overload in source_value() in attachment.cpp, or the std::visit
    // there does not compile.
    std::variant<FilePath, Base64, Url> value;
    friend bool operator==(const AttachmentSource&, const AttachmentSource&) = default;
};

// ImageAttachment wraps this in an optional, so missing dimensions are nullopt and differ from a
// given 0 by 0.
struct ImageDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageDimensions&, const ImageDimensions&) = default;
};

// The one kind without a mime_type. record_value() in attachment.cpp detects the member by name,
// so adding it here would also add it to the log text.
struct TextAttachment {
    std::string id;
    AttachmentSource source;
    std::optional<std::string> filename;
    std::optional<std::string> description;
    friend bool operator==(const TextAttachment&, const TextAttachment&) = default;
};

struct ImageAttachment {
    std::string id;
    AttachmentSource source;
    // Separate from the mime_type inside a Base64 source; nothing here compares the two.
    std::string mime_type;
    std::optional<std::string> filename;
    std::optional<std::string> description;
    std::optional<ImageDimensions> dimensions;
    friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

struct AudioAttachment {
    std::string id;
    AttachmentSource source;
    std::string mime_type;
    std::optional<std::string> filename;
    std::optional<std::string> description;
    std::optional<double> duration;  // seconds
    friend bool operator==(const AudioAttachment&, const AudioAttachment&) = default;
};

struct DocumentAttachment {
    std::string id;
    AttachmentSource source;
    std::string mime_type;
    std::optional<std::string> filename;
    std::optional<std::string> description;
    // A stated size, not one measured from the source.
    std::optional<std::uint64_t> size;  // bytes
    friend bool operator==(const DocumentAttachment&, const DocumentAttachment&) = default;
};

// Tagged "type"/"content" on the wire.
struct Attachment {
    // A new kind needs an alternative here, one in the json_schema overload for Attachment, and an
    // overload in attachment_value(), without which std::visit fails to compile. Its entries in
    // api_schemas.cpp have to be added by hand, and no compiler error tells when they are missing.
    std::variant<TextAttachment, ImageAttachment, AudioAttachment, DocumentAttachment> value;

    // The id of whichever record the attachment holds.
    std::string_view id() const;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// One-line log form of a list: [Image(ImageAttachment { id: "a", source: Url { url: "u" }, ... })].
// Base64 data prints as its length and first bytes only.
std::string debug_form(const std::vector<Attachment>& attachments);

// JSON forms.
inline auto json_schema(json::tag<AttachmentSource::FilePath>) {
    using T = AttachmentSource::FilePath;
    // The first argument of json::field is the key on the wire, so renaming the C++ member leaves
    // the format as it is, while changing the string breaks clients.
    return json::record<T>("FilePath", json::field("path", &T::path))
        .object_only("struct variant AttachmentSource::FilePath");
}
inline auto json_schema(json::tag<AttachmentSource::Base64>) {
    using T = AttachmentSource::Base64;
    return json::record<T>("Base64", json::field("data", &T::data),
                           json::field("mime_type", &T::mime_type))
        .object_only("struct variant AttachmentSource::Base64");
}
inline auto json_schema(json::tag<AttachmentSource::Url>) {
    using T = AttachmentSource::Url;
    return json::record<T>("Url", json::field("url", &T::url))
        .object_only("struct variant AttachmentSource::Url");
}
inline auto json_schema(json::tag<AttachmentSource>) {
    using S = AttachmentSource;
    // A file source reads {"source_type": "FilePath", "data": {"path": "a.txt"}}. For Base64 the
    // outer "data" is the content key and the inner one the encoded text. The tags have to agree
    // with attachment_source() in api_schemas.cpp.
    return json::adjacently_tagged<S>(
        "AttachmentSource", "source_type", "data", json::alternative<S::FilePath>("FilePath"),
        json::alternative<S::Base64>("Base64"), json::alternative<S::Url>("Url"));
}
inline auto json_schema(json::tag<ImageDimensions>) {
    using T = ImageDimensions;
    return json::record<T>("ImageDimensions", json::field("width", &T::width),
                           json::field("height", &T::height));
}
inline auto json_schema(json::tag<TextAttachment>) {
    using T = TextAttachment;
    // json::field gets just a key and a member pointer, so the std::optional type of filename and
    // description is the only thing that sets them apart from id and source.
    return json::record<T>("TextAttachment", json::field("id", &T::id),
                           json::field("source", &T::source), json::field("filename", &T::filename),
                           json::field("description", &T::description));
}
inline auto json_schema(json::tag<ImageAttachment>) {
    using T = ImageAttachment;
    return json::record<T>(
        "ImageAttachment", json::field("id", &T::id), json::field("source", &T::source),
        json::field("mime_type", &T::mime_type), json::field("filename", &T::filename),
        json::field("description", &T::description), json::field("dimensions", &T::dimensions));
}
inline auto json_schema(json::tag<AudioAttachment>) {
    using T = AudioAttachment;
    return json::record<T>(
        "AudioAttachment", json::field("id", &T::id), json::field("source", &T::source),
        json::field("mime_type", &T::mime_type), json::field("filename", &T::filename),
        json::field("description", &T::description), json::field("duration", &T::duration));
}
inline auto json_schema(json::tag<DocumentAttachment>) {
    using T = DocumentAttachment;
    return json::record<T>(
        "DocumentAttachment", json::field("id", &T::id), json::field("source", &T::source),
        json::field("mime_type", &T::mime_type), json::field("filename", &T::filename),
        json::field("description", &T::description), json::field("size", &T::size));
}
inline auto json_schema(json::tag<Attachment>) {
    // The tag is the short word and not the record's name: {"type": "Text", "content": {"id": "a",
    // "source": {...}}} selects TextAttachment. The source inside is then a tagged union of its
    // own, with different keys.
    return json::adjacently_tagged<Attachment>(
        "Attachment", "type", "content", json::alternative<TextAttachment>("Text"),
        json::alternative<ImageAttachment>("Image"), json::alternative<AudioAttachment>("Audio"),
        json::alternative<DocumentAttachment>("Document"));
}

}  // namespace shared_types
