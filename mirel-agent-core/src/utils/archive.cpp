/*
 * Streams entries one by one from a libarchive reader to a libarchive disk writer. Each header
 * passes the path, link, type and size checks before the writer sees it, and its paths are
 * rewritten to absolute ones under the destination. The running byte total and entry count span
 * the whole archive, so the limits hold for the sum and not per entry. The first failed check ends
 * the unpacking with an UnpackError; entries written before it stay on disk.
 */
#include "mirel-agent-core/src/utils/archive.hpp"
#include "mirel-agent-core/src/utils/archive_paths.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace mirel_agent_core {
namespace fs = std::filesystem;
using archive_paths::joined;
using archive_paths::link_stays_inside;
using archive_paths::safe_components;

namespace {

// Deleter that lets the many early returns of unpack_archive release the reader.
struct ArchiveReadFree {
    void operator()(struct archive* a) const { ::archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(struct archive* a) const { ::archive_write_free(a); }
};

std::unexpected<UnpackError> refuse(UnpackError::Kind kind, std::string detail = {}) {
    return std::unexpected(UnpackError{kind, std::move(detail)});
}

// libarchive gives null when it recorded no message, hence the fallback.
std::string reader_text(struct archive* a, const char* fallback) {
    const char* text = ::archive_error_string(a);
    return text ? text : fallback;
}

// The reader recognises only what is enabled here, so an archive of another format fails at open
// or at a header. Any passes all three conditions; TarGz and Zip each pass one.
void support_formats(struct archive* in, ArchiveFormats formats) {
    if (formats != ArchiveFormats::Zip) {
        ::archive_read_support_filter_gzip(in);
        ::archive_read_support_format_tar(in);
    }
    if (formats == ArchiveFormats::Any) {
        ::archive_read_support_filter_xz(in);
        ::archive_read_support_filter_zstd(in);
    }
    if (formats != ArchiveFormats::TarGz)
        ::archive_read_support_format_zip(in);
}

}  // namespace

base::Result<void, UnpackError> unpack_archive(const fs::path& archive, const fs::path& destination,
                                               const UnpackRules& rules) {
    std::unique_ptr<struct archive, ArchiveReadFree> in(::archive_read_new());
    support_formats(in.get(), rules.formats);
    if (::archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return refuse(UnpackError::Kind::Open, reader_text(in.get(), "cannot open the archive"));

    // Links in the existing part of the destination are resolved first: the writer's symlink check
    // looks at the whole absolute path and would otherwise refuse a destination that lies below a
    // link.
    std::error_code ec;
    const fs::path dest = fs::weakly_canonical(fs::absolute(destination, ec), ec);
    if (ec)
        return refuse(UnpackError::Kind::Write, ec.message());
    fs::create_directories(dest, ec);
    if (ec)
        return refuse(UnpackError::Kind::Write, ec.message());

    std::unique_ptr<struct archive, ArchiveWriteFree> out(::archive_write_disk_new());
    // The entries are checked here and put under the (absolute) destination, so libarchive's own
    // refusal of absolute paths cannot be used; its ".." and link checks are, and an entry is
    // never written twice.
    ::archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                       ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    ::archive_write_disk_set_standard_lookup(out.get());

    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = ::archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        // libarchive's codes fall with severity, so this lets warnings pass and stops at failed or
        // fatal ones.
        if (rc < ARCHIVE_WARN)
            return refuse(UnpackError::Kind::Corrupt, reader_text(in.get(), "archive read error"));
        // Counted before stripping, so skipped entries use up the limit too.
        if (++entries > rules.max_entries)
            return refuse(UnpackError::Kind::TooManyEntries);
        const char* raw_name = ::archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto parts = safe_components(name);
        if (!parts)
            return refuse(UnpackError::Kind::UnsafePath, name);
        const char* hardlink = ::archive_entry_hardlink(entry);
        // A hard link names another entry by its path in the archive, so its target loses the same
        // leading components. A target with nothing left after that would name the destination
        // itself and is refused.
        const auto strip = static_cast<std::size_t>(std::max(rules.strip_components, 0));
        std::optional<std::vector<std::string_view>> link_parts;
        if (hardlink) {
            link_parts = safe_components(hardlink);
            if (!link_parts || link_parts->size() <= strip)
                return refuse(UnpackError::Kind::UnsafeLink, hardlink);
        }
        // A hard link entry may carry no file type of its own, so it is exempt from the type
        // check.
        const auto type = ::archive_entry_filetype(entry);
        if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return refuse(UnpackError::Kind::UnsupportedType, name);
        // Comes after the checks above: an unsafe path is refused even if stripping would drop the
        // entry. An empty name has no components and ends here as well.
        if (parts->size() <= strip) {
            ::archive_read_data_skip(in.get());
            continue;
        }
        const std::string rel = joined(*parts, strip);
        if (hardlink) {
            const std::string link_full = (dest / joined(*link_parts, strip)).string();
            ::archive_entry_set_hardlink(entry, link_full.c_str());
        }
        // Judged on the stripped path, since stripping makes the tree shallower. With strip 1,
        // "pkg/bin/npm" becomes "bin/npm", and a target "../../x" that stayed inside "pkg/bin" now
        // climbs out and is refused.
        if (type == AE_IFLNK) {
            const char* target = ::archive_entry_symlink(entry);
            if (!link_stays_inside(rel, target ? target : ""))
                return refuse(UnpackError::Kind::UnsafeLink, target ? target : "");
        }
        // An unset size reads as 0 and a negative one is clamped to 0; the data loop then charges
        // the real bytes.
        const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(0, ::archive_entry_size(entry)));
        total += declared;
        if (total > rules.max_bytes)
            return refuse(UnpackError::Kind::TooLarge);
        const std::string full = (dest / rel).string();
        ::archive_entry_set_pathname(entry, full.c_str());
        if (::archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return refuse(UnpackError::Kind::Write, reader_text(out.get(), "archive write error"));
        // Data beyond the declared size still counts against the limit.
        std::uint64_t written = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            rc = ::archive_read_data_block(in.get(), &block, &size, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc < ARCHIVE_WARN)
                return refuse(UnpackError::Kind::Corrupt, reader_text(in.get(), "archive read error"));
            // Checked before the block is written. With max_bytes 100, total 60 and declared 10, a
            // block raising written to 55 gives 60 + 45 = 105 and is refused.
            written += size;
            if (written > declared && total + (written - declared) > rules.max_bytes)
                return refuse(UnpackError::Kind::TooLarge);
            if (::archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                return refuse(UnpackError::Kind::Write, reader_text(out.get(), "archive write error"));
        }
        // Carries the excess over to the following entries.
        if (written > declared)
            total += written - declared;
        if (::archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return refuse(UnpackError::Kind::Write, reader_text(out.get(), "archive write error"));
    }
    // Closing applies directory times and permissions that the writer had put off, so its result
    // counts; the deleter would drop the error.
    if (::archive_write_close(out.get()) < ARCHIVE_WARN)
        return refuse(UnpackError::Kind::Write, reader_text(out.get(), "archive write error"));
    return {};
}

}  // namespace mirel_agent_core
