/*
 * Runs a request's attachments one by one through a converter chosen by attachment kind and
 * source. build_attachment_blocks narrows the limits to what is left of the request's budget,
 * build_content_block dispatches, and the converter makes the block. File converters share one
 * order: resolve the path, admit it, then read it with the confinement checked again on the open
 * descriptor. They log their own failures and yield nothing, while the URL and base64 converters
 * return an error that the loop logs. The byte count and the fetch deadline that span attachments
 * are locals of that loop.
 */
#include "agent_runner/utils/content_builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "agent_runner/utils/text_decode.hpp"
#include "base/log/log.hpp"
#include "base/util/base64.hpp"
#include "base/util/read_file.hpp"
#include "base/util/utf8.hpp"

namespace agent_runner {
namespace {

namespace acp = shared_types::acp;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using Block = acp::ContentBlock;
using Outcome = base::Result<std::optional<Block>>;

constexpr const char* kContentBuilderLog = "agent_runner::utils::content_builder";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// realpath resolves every symlink and fails when a component does not exist, so a result names
// something that was there at the time of the call. It allocates the result with malloc, hence the
// copy and the free.
std::optional<std::string> real_path(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// A textual test on whole path components, so both sides must already be canonical. With root
// "/ws/u1/p1" it accepts "/ws/u1/p1/a" and refuses "/ws/u1/p10/a", because the character after the
// prefix is "0" and not a slash. The equality test comes first, which keeps the index
// path[root.size()] inside the string.
bool lies_within(std::string_view path, std::string_view root) {
    // The root directory already ends in the slash that the general test looks for after the
    // prefix, so "/etc" would fail it.
    if (root == "/")
        return true;
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// Where a chat's files may be read: its own project directory, as the workspace, user and project
// ids name it. The project directory may be a link only to a directory of its own user; a path is
// checked after every symlink is resolved (an empty root admits nothing).
struct FileRoots {
    fs::path project;
    fs::path workspace;

    // The project directory after its links; nullopt when it leaves its user's directory.
    std::optional<std::string> confinement() const {
        if (project.empty() || workspace.empty())
            return std::nullopt;
        // Both paths are normalised as text, before any link is resolved, so ".." parts are folded
        // away and the relative path below reflects the names alone.
        const fs::path named = fs::absolute(project).lexically_normal();
        const fs::path root = fs::absolute(workspace).lexically_normal();
        const fs::path relative = named.lexically_relative(root);
        // "." means the project is the workspace itself, ".." that it is named outside it, and an
        // empty result that no relative path exists. None of these names a directory below the
        // workspace.
        if (relative.empty() || *relative.begin() == "." || *relative.begin() == "..")
            return std::nullopt;
        // From here on real directories are needed: a project directory that does not exist yet
        // has no canonical path and therefore admits no file.
        auto canonical_root = real_path(root);
        auto canonical_project = real_path(named);
        if (!canonical_root || !canonical_project)
            return std::nullopt;
        // The user's directory as named under the real workspace: a link on the way to the
        // project (the user's directory, the project directory) may not lead elsewhere.
        const fs::path user = (fs::path(*canonical_root) / relative).parent_path();
        // With the workspace "/ws" linked to "/data/ws" and the project "/ws/u1/p1", user is
        // "/data/ws/u1". A project that resolves to "/data/ws/u1/p2" passes and one that resolves
        // to "/data/ws/u2/p1" does not. Equality is refused separately because lies_within accepts
        // it, and a project linked to the user's whole directory would open all the projects in
        // it.
        if (*canonical_project == user.string() || !lies_within(*canonical_project, user.string()))
            return std::nullopt;
        return canonical_project;
    }

    // Takes a path whose symlinks are already resolved. The confinement is worked out anew on each
    // call, so the probe and the later check on the descriptor each see the links as they are at
    // that moment.
    bool admit(std::string_view canonical) const {
        auto root = confinement();
        return root && lies_within(canonical, *root);
    }
};

// Missing and Outside both skip the attachment; they are kept apart so that admit_file can log a
// different warning for each.
enum class Probe { Missing, Outside, Present };

// Existence follows symlinks, like a metadata query: a dangling link is missing.
Probe probe_file(const fs::path& path, const FileRoots& roots) {
    struct stat st {};
    // Any stat failure counts as missing, including a directory on the way that may not be
    // searched.
    if (::stat(path.c_str(), &st) != 0)
        return Probe::Missing;
    auto canonical = real_path(path);
    // A path that stat found but realpath can no longer resolve is treated as outside, so an
    // unresolved path is never admitted.
    if (!canonical || !roots.admit(*canonical))
        return Probe::Outside;
    return Probe::Present;
}

// Reads the whole regular file. Confinement is checked again on the opened descriptor, so a
// path swapped for a symlink after the probe still cannot reach outside the roots.
base::Result<std::string> read_file_confined(const fs::path& path, const FileRoots& roots,
                                             std::size_t max_bytes) {
    base::ReadFileOptions options;
    options.max_bytes = max_bytes;
    // Returning an error here refuses the file after it was opened. The lambda holds roots by
    // reference, which lasts because options is used only within this call.
    options.check_opened = [&roots](int fd) -> base::Result<void> {
        std::array<char, PATH_MAX + 1> link{};
        std::string proc = fmt::format("/proc/self/fd/{}", fd);
        // The link under /proc/self/fd names the file that was really opened, whatever the path
        // points to by now. readlink writes no terminating zero, so the view is built from the
        // returned length; zero or a negative result is refused.
        ssize_t n = ::readlink(proc.c_str(), link.data(), PATH_MAX);
        if (n <= 0 || !roots.admit(std::string_view(link.data(), static_cast<std::size_t>(n))))
            return base::fail("the file lies outside the project directory");
        return {};
    };
    return base::read_file_bounded(path, options);
}

Block text_block(std::string text) {
    acp::TextContent c;
    c.text = std::move(text);
    return c;
}

// The uri says where the image came from: the file path or the URL. Inline images pass nullopt.
Block image_block(std::string data, std::string mime_type, std::optional<std::string> uri) {
    acp::ImageContent c;
    c.data = std::move(data);
    c.mime_type = std::move(mime_type);
    c.uri = std::move(uri);
    return c;
}

Block audio_block(std::string data, std::string mime_type) {
    acp::AudioContent c;
    c.data = std::move(data);
    c.mime_type = std::move(mime_type);
    return c;
}

// Carries the text as it is, so callers check first that it is valid UTF-8; everything else goes
// through blob_resource.
Block text_resource(std::string uri, std::string text, std::string mime_type) {
    acp::TextResourceContents r;
    r.uri = std::move(uri);
    r.text = std::move(text);
    r.mime_type = std::move(mime_type);
    acp::EmbeddedResource e;
    e.resource = std::move(r);
    return e;
}

// The blob must already be base64 text; nothing is encoded here.
acp::EmbeddedResource blob_resource(std::string uri, std::string blob, std::string mime_type) {
    acp::BlobResourceContents r;
    r.uri = std::move(uri);
    r.blob = std::move(blob);
    r.mime_type = std::move(mime_type);
    acp::EmbeddedResource e;
    e.resource = std::move(r);
    return e;
}

// Selects the wording of the warnings and, for media files and URLs, which block is built and
// whether the body is decoded as text or encoded as base64.
enum class Kind { Text, Image, Audio, Document };

// The path is written to the log unchanged, so callers must pass the escaped form,
// ResolvedPath::logged.
void warn_missing(Kind kind, std::string_view path) {
    switch (kind) {
        case Kind::Text:
            MLOG_WARN(kContentBuilderLog, "⚠️ 附件文件不存在，已忽略: {}", path);
            break;
        case Kind::Image:
            MLOG_WARN(kContentBuilderLog, "⚠️ 图像文件不存在，已忽略: {}", path);
            break;
        case Kind::Audio:
            MLOG_WARN(kContentBuilderLog, "⚠️ 音频文件不存在，已忽略: {}", path);
            break;
        case Kind::Document:
            MLOG_WARN(kContentBuilderLog, "⚠️ 文档文件不存在，已忽略: {}", path);
            break;
    }
}

// One path in three forms that must not be mixed up: path keeps the raw bytes for system calls,
// text goes into blocks, and logged goes into log lines.
struct ResolvedPath {
    fs::path path;
    std::string text;    // invalid characters replaced
    std::string logged;  // control characters escaped: the path comes from the request
    FileRoots roots;
};

// The path is relative to the project directory, and must stay in it.
ResolvedPath resolve(const ContentBuilderConfig& config, std::string_view project_dir,
                     const std::string& relative) {
    // The / operator drops the left side when the right side is absolute, so "/etc/hosts" stays
    // "/etc/hosts" and "../x" is kept as written. Nothing is refused at this point; the
    // confinement check does that, so a resolved path must pass admit_file before use.
    fs::path joined = fs::path(project_dir) / relative;
    std::string text = base::to_valid_utf8(joined.native());
    std::string logged = base::log::escape_control(joined.native());
    // joined is moved only here, after text and logged have been made from it.
    return {std::move(joined), std::move(text), std::move(logged),
            FileRoots{fs::path(project_dir), config.workspace_root}};
}

// False, after the kind's warning, when the file is missing or outside the project directory.
awaitable<bool> admit_file(base::Runtime& rt, const ResolvedPath& file, Kind kind) {
    // The pool jobs capture references only: g++ 12 destroys a coroutine's lambda temporary
    // with non-trivial captures twice.
    Probe probe = co_await rt.spawn_blocking([&file] { return probe_file(file.path, file.roots); });
    if (probe == Probe::Missing) {
        warn_missing(kind, file.logged);
        co_return false;
    }
    if (probe == Probe::Outside) {
        MLOG_WARN(kContentBuilderLog, "⚠️ 附件路径不在项目目录内，已忽略: {}",
                  file.logged);
        co_return false;
    }
    co_return true;
}

// Expects a file that admit_file has accepted. A file over max_file_bytes is an error, and that
// limit may already be narrowed to what the request has left.
awaitable<base::Result<std::string>> read_file(base::Runtime& rt,
                                               const ContentBuilderConfig& config,
                                               const ResolvedPath& file) {
    auto bytes = co_await rt.spawn_blocking([&file, &config] {
        return read_file_confined(file.path, file.roots, config.max_file_bytes);
    });
    co_return bytes;
}

// The file in standard base64, encoded on the pool with the read.
awaitable<base::Result<std::string>> read_file_base64(base::Runtime& rt,
                                                      const ContentBuilderConfig& config,
                                                      const ResolvedPath& file) {
    // Reading and encoding share one job, so the encoding does not hold up the coroutine's thread.
    // The limit applies to the raw bytes; the result is about a third longer, four characters for
    // every three bytes.
    auto encoded = co_await rt.spawn_blocking([&file, &config]() -> base::Result<std::string> {
        auto bytes = read_file_confined(file.path, file.roots, config.max_file_bytes);
        if (!bytes)
            return std::unexpected(bytes.error());
        return base::base64_encode(*bytes);
    });
    co_return encoded;
}

// Compares exactly and expects the output of lowercase_extension: lower case and without the dot.
bool is_archive_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 7> kArchives = {"gz", "zip", "tar", "bz2",
                                                                  "xz", "7z",  "rar"};
    for (auto a : kArchives) {
        if (ext == a)
            return true;
    }
    return false;
}

// Lower-cased extension without the dot; nullopt when the name has none (".bashrc" has none).
std::optional<std::string> lowercase_extension(const fs::path& path) {
    fs::path ext = path.filename().extension();
    if (ext.empty())
        return std::nullopt;
    // A non-empty extension starts with its dot, so substr(1) is in range. Only the last extension
    // counts: "Logs.TAR.GZ" gives "gz", and "name." gives an empty string rather than nullopt.
    std::string out = ext.native().substr(1);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A case-sensitive prefix test: "text/plain; charset=utf-8" passes, "application/json" does not
// and is handled as binary.
bool is_text_type(std::string_view mime_type) {
    return mime_type.starts_with("text/");
}

awaitable<Outcome> text_from_file(base::Runtime& rt, const ContentBuilderConfig& config,
                                  std::string_view project_dir, const std::string& relative) {
    ResolvedPath file = resolve(config, project_dir, relative);
    if (!co_await admit_file(rt, file, Kind::Text))
        co_return std::nullopt;
    // The name is tested before the read, so an archive costs no I/O beyond the probe and gets a
    // warning that states the real reason.
    if (auto ext = lowercase_extension(file.path); ext && is_archive_extension(*ext)) {
        MLOG_WARN(
            kContentBuilderLog,
            "⚠️ 不支持压缩文件作为 Text 附件，已忽略: {}（文件扩展名: "
            "{}）",
            file.logged, base::log::escape_control(*ext));
        co_return std::nullopt;
    }
    auto bytes = co_await read_file(rt, config, file);
    // A failed read and bytes that are not UTF-8 end in the same warning; only the error text
    // differs.
    std::string error;
    if (!bytes)
        error = bytes.error().display();
    else if (!base::is_valid_utf8(*bytes))
        error = kNotUtf8;
    if (!error.empty()) {
        MLOG_WARN(kContentBuilderLog,
                  "⚠️ 无法读取文本文件，已忽略: {}，错误: "
                  "{}（可能是二进制文件或编码不是 "
                  "UTF-8）",
                  file.logged, error);
        co_return std::nullopt;
    }
    co_return text_block(std::move(*bytes));
}

// Image and audio files: the bytes in base64.
awaitable<Outcome> media_from_file(base::Runtime& rt, const ContentBuilderConfig& config,
                                   std::string_view project_dir, const std::string& relative,
                                   Kind kind, const std::string& mime_type) {
    ResolvedPath file = resolve(config, project_dir, relative);
    if (!co_await admit_file(rt, file, kind))
        co_return std::nullopt;
    auto data = co_await read_file_base64(rt, config, file);
    if (!data) {
        if (kind == Kind::Image)
            MLOG_WARN(kContentBuilderLog,
                      "⚠️ 无法读取图像文件，已忽略: {}，错误: {}", file.logged,
                      data.error().display());
        else
            MLOG_WARN(kContentBuilderLog,
                      "⚠️ 无法读取音频文件，已忽略: {}，错误: {}", file.logged,
                      data.error().display());
        co_return std::nullopt;
    }
    // Only the image block has a place for the origin. It receives the path with invalid
    // characters replaced, not the raw bytes.
    if (kind == Kind::Image)
        co_return image_block(std::move(*data), mime_type, file.text);
    co_return audio_block(std::move(*data), mime_type);
}

awaitable<Outcome> document_from_file(base::Runtime& rt, const ContentBuilderConfig& config,
                                      std::string_view project_dir, const std::string& relative,
                                      const std::string& mime_type) {
    ResolvedPath file = resolve(config, project_dir, relative);
    if (!co_await admit_file(rt, file, Kind::Document))
        co_return std::nullopt;
    if (is_text_type(mime_type)) {
        // A text document that does not read as UTF-8 goes as a blob, without a warning.
        auto bytes = co_await read_file(rt, config, file);
        // Both a failed read and invalid UTF-8 fall through to the blob branch, which reads the
        // file again. If the file is unreadable, the second read fails too and supplies the error
        // that is logged.
        if (bytes && base::is_valid_utf8(*bytes)) {
            co_return text_resource(file.text, std::move(*bytes), mime_type);
        }
    }
    auto blob = co_await read_file_base64(rt, config, file);
    if (!blob) {
        MLOG_WARN(kContentBuilderLog,
                  "⚠️ 无法读取二进制文档，已忽略: {}，错误: {}",
                  base::log::escape_control(file.text), blob.error().display());
        co_return std::nullopt;
    }
    co_return Block{blob_resource(file.text, std::move(*blob), mime_type)};
}

// Text, image and audio from a URL; documents are linked, never fetched.
awaitable<Outcome> from_url(base::Runtime& rt, const ContentBuilderConfig& config,
                            const std::string& url, Kind kind, const std::string& mime_type) {
    // Fetching and converting run in one pool job. Unlike the file converters, a failure here is
    // returned as an error and not logged, so the caller must report it.
    auto fetched = co_await rt.spawn_blocking([&url, &config, kind]() -> base::Result<std::string> {
        auto answer = fetch_url(url, config.fetch);
        if (!answer)
            return std::unexpected(answer.error());
        if (kind == Kind::Text) {
            // The charset that the server declared, if there was one, is passed to the decoder.
            // The view given to decode_text points into charset, which lives until the call has
            // returned.
            auto charset = content_type_charset(answer->content_type);
            return decode_text(answer->body,
                               charset ? std::optional<std::string_view>(*charset) : std::nullopt);
        }
        return base::base64_encode(answer->body);
    });
    if (!fetched)
        co_return std::unexpected(fetched.error());
    if (kind == Kind::Text)
        co_return text_block(std::move(*fetched));
    // The MIME type is the one the attachment states; the Content-Type of the answer is used only
    // for text. Documents do not reach this point, because build_content_block links them.
    if (kind == Kind::Image)
        co_return image_block(std::move(*fetched), mime_type, url);
    co_return audio_block(std::move(*fetched), mime_type);
}

// Both bad base64 and bytes that are not UTF-8 are errors here, since a text block has no binary
// form to fall back on. Compare document_from_base64, which sends such bytes as a blob.
Outcome text_from_base64(const shared_types::AttachmentSource::Base64& source) {
    auto bytes = base::base64_decode(source.data);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (!base::is_valid_utf8(*bytes))
        return base::fail("decoded data is not valid UTF-8");
    return text_block(std::move(*bytes));
}

Outcome document_from_base64(const shared_types::DocumentAttachment& doc,
                             const shared_types::AttachmentSource::Base64& source) {
    std::string uri = "base64://" + doc.id;
    if (is_text_type(source.mime_type)) {
        auto bytes = base::base64_decode(source.data);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (base::is_valid_utf8(*bytes)) {
            return text_resource(std::move(uri), std::move(*bytes), source.mime_type);
        }
    }
    // The source string is passed on still encoded. It was decoded above only for text types, so
    // malformed base64 is an error for "text/plain" but goes through unnoticed for
    // "application/pdf".
    return blob_resource(std::move(uri), source.data, source.mime_type);
}

Block document_link(const shared_types::DocumentAttachment& doc, const std::string& url) {
    std::optional<std::int64_t> size;
    // The link's size is signed. A value above the int64 maximum would turn negative in the cast,
    // so it is left out instead.
    if (doc.size &&
        *doc.size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        size = static_cast<std::int64_t>(*doc.size);
    acp::ResourceLink link;
    link.uri = url;
    link.name = doc.filename.value_or("document");
    link.description = doc.description;
    link.mime_type = doc.mime_type;
    link.size = size;
    return link;
}

// Bytes a block holds in memory (decoded size for base64 data); what the request budget counts.
std::size_t payload_bytes(const Block& block) {
    // Block is a variant and std::visit needs a call operator for each alternative, so a new block
    // type has to get its own rule here.
    struct Size {
        std::size_t operator()(const acp::TextContent& c) const { return c.text.size(); }
        // Four base64 characters hold three bytes, and dividing first keeps the product from
        // overflowing. Padding counts as data: one byte is encoded as four characters and counts
        // as 3, so the figure can be up to two bytes too high.
        std::size_t operator()(const acp::ImageContent& c) const { return c.data.size() / 4 * 3; }
        std::size_t operator()(const acp::AudioContent& c) const { return c.data.size() / 4 * 3; }
        // A link holds no content, so linked documents use none of the budget.
        std::size_t operator()(const acp::ResourceLink&) const { return 0; }
        std::size_t operator()(const acp::EmbeddedResource& e) const {
            if (const auto* t = std::get_if<acp::TextResourceContents>(&e.resource))
                return t->text.size();
            return std::get<acp::BlobResourceContents>(e.resource).blob.size() / 4 * 3;
        }
    };
    return std::visit(Size{}, block);
}

// Returns a reference into the attachment, valid as long as the attachment is. The lambda spells
// out its return type because a deduced one would copy the source and leave the reference
// dangling.
const shared_types::AttachmentSource& source_of(const shared_types::Attachment& attachment) {
    return std::visit(
        [](const auto& a) -> const shared_types::AttachmentSource& { return a.source; },
        attachment.value);
}

// Reads a file or fetches a URL (a document URL is only linked).
bool reads_outside_request(const shared_types::Attachment& attachment) {
    using Source = shared_types::AttachmentSource;
    const auto& source = source_of(attachment).value;
    if (std::holds_alternative<Source::FilePath>(source))
        return true;
    return std::holds_alternative<Source::Url>(source) &&
           !std::holds_alternative<shared_types::DocumentAttachment>(attachment.value);
}

// Relies on reads_outside_request to exclude documents: a document URL is not fetched, so the
// fetch deadline does not apply to it.
bool fetches_url(const shared_types::Attachment& attachment) {
    return reads_outside_request(attachment) &&
           std::holds_alternative<shared_types::AttachmentSource::Url>(source_of(attachment).value);
}

}  // namespace

// The body runs only while it is awaited and keeps references and a view, so rt, config, the
// attachment and the characters behind project_dir must live until it finishes. Each chain of
// source tests ends in std::get, which throws for an alternative that was not tested before it; a
// new source type needs a branch in every chain.
awaitable<Outcome> build_content_block(base::Runtime& rt, const ContentBuilderConfig& config,
                                       const shared_types::Attachment& attachment,
                                       std::string_view project_dir) {
    using Source = shared_types::AttachmentSource;
    const auto& value = attachment.value;

    if (const auto* text = std::get_if<shared_types::TextAttachment>(&value)) {
        if (const auto* f = std::get_if<Source::FilePath>(&text->source.value))
            co_return co_await text_from_file(rt, config, project_dir, f->path);
        if (const auto* b = std::get_if<Source::Base64>(&text->source.value))
            co_return text_from_base64(*b);
        const auto& u = std::get<Source::Url>(text->source.value);
        // Text blocks carry no MIME type, so an empty one is passed.
        co_return co_await from_url(rt, config, u.url, Kind::Text, std::string());
    }

    if (const auto* doc = std::get_if<shared_types::DocumentAttachment>(&value)) {
        if (const auto* f = std::get_if<Source::FilePath>(&doc->source.value))
            co_return co_await document_from_file(rt, config, project_dir, f->path, doc->mime_type);
        if (const auto* b = std::get_if<Source::Base64>(&doc->source.value))
            co_return document_from_base64(*doc, *b);
        co_return document_link(*doc, std::get<Source::Url>(doc->source.value).url);
    }

    // Image and audio differ only in the block they make.
    const Source* source = nullptr;
    const std::string* mime_type = nullptr;
    Kind kind = Kind::Image;
    if (const auto* image = std::get_if<shared_types::ImageAttachment>(&value)) {
        source = &image->source;
        mime_type = &image->mime_type;
    } else {
        const auto& audio = std::get<shared_types::AudioAttachment>(value);
        source = &audio.source;
        mime_type = &audio.mime_type;
        kind = Kind::Audio;
    }
    if (const auto* f = std::get_if<Source::FilePath>(&source->value))
        co_return co_await media_from_file(rt, config, project_dir, f->path, kind, *mime_type);
    if (const auto* u = std::get_if<Source::Url>(&source->value))
        co_return co_await from_url(rt, config, u->url, kind, *mime_type);
    // Inline data goes through as given: the agent validates it.
    const auto& b = std::get<Source::Base64>(source->value);
    if (kind == Kind::Image)
        co_return image_block(b.data, *mime_type, std::nullopt);
    co_return audio_block(b.data, *mime_type);
}

// project_dir is taken by value so that it lives in the coroutine frame while build_content_block
// holds a view of it. The attachments are held by reference and must outlive the await.
awaitable<std::optional<std::vector<Block>>> build_attachment_blocks(
    base::Runtime& rt, const ContentBuilderConfig& config,
    const std::vector<shared_types::Attachment>& attachments, std::string project_dir) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    if (attachments.empty())
        co_return std::nullopt;
    std::vector<Block> blocks;
    // One deadline is fixed before the loop, so time spent on file reads between downloads runs
    // against it as well.
    const auto fetch_deadline = Clock::now() + config.request_fetch_time;
    std::size_t used = 0;
    for (const auto& attachment : attachments) {
        // Each attachment may use what the earlier ones left of the request's budget.
        ContentBuilderConfig limits = config;
        // Inline data is counted but not limited, so used can pass the maximum; the min keeps the
        // unsigned subtraction from wrapping. With a maximum of 100 bytes, a first file of 60
        // leaves 40 for the next, and a used of 120 leaves 0.
        const std::size_t bytes_left =
            config.max_request_bytes - std::min(used, config.max_request_bytes);
        limits.max_file_bytes = std::min(config.max_file_bytes, bytes_left);
        limits.fetch.max_body_bytes = std::min(config.fetch.max_body_bytes, bytes_left);
        // The cast drops fractions, so less than one millisecond becomes zero and is refused
        // below.
        const auto time_left =
            std::chrono::duration_cast<milliseconds>(fetch_deadline - Clock::now());
        limits.fetch.total_timeout = std::min(config.fetch.total_timeout, time_left);
        limits.fetch.connect_timeout = std::min(config.fetch.connect_timeout, time_left);

        Outcome block;
        // Only sources that still have to be read or fetched are refused once the budget is spent;
        // inline data and document links still pass. Refusing here also keeps a zero size or time
        // limit from reaching libcurl, which takes zero as no limit or as its own default.
        if (reads_outside_request(attachment) && bytes_left == 0) {
            block = base::fail("the attachments of one request may hold at most {} bytes together",
                               config.max_request_bytes);
        } else if (fetches_url(attachment) && time_left <= milliseconds::zero()) {
            block = base::fail("the downloads of one request's attachments may take at most {} ms",
                               config.request_fetch_time.count());
        } else {
            block = co_await build_content_block(rt, limits, attachment, project_dir);
        }
        // The outer level is an error that nobody has logged yet, the inner one a skip whose
        // reason a file converter has already logged. Either way the loop goes on with the next
        // attachment.
        if (!block) {
            MLOG_WARN(kAttachmentsLog,
                      "⚠️ 附件转换失败，已忽略: attachment_id={}, error={}",
                      base::log::escape_control(attachment.id()), block.error().display());
        } else if (!*block) {
            MLOG_WARN(kAttachmentsLog, "⚠️ 附件无法加载，已忽略: attachment_id={}",
                      base::log::escape_control(attachment.id()));
        } else {
            // Must come before the move, which would leave the block's strings without their
            // sizes. Inline blocks count here too and so reduce what later files and downloads may
            // use.
            used += payload_bytes(**block);
            blocks.push_back(std::move(**block));
        }
    }
    co_return blocks;
}

}  // namespace agent_runner
