#pragma once
// The one unpacker of downloaded archives (the Node.js install, the updater's packages). An
// archive is outside input: every entry is checked before anything is written.
// - entry paths: relative, no ".." component, put under the destination;
// - hard links: the same, and inside the tree;
// - symbolic links: relative targets that stay inside the tree from the link's own directory
//   (bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js is fine, ../../etc is not);
// - only files, directories and links (no devices, fifos, sockets);
// - at most `max_entries` entries and `max_bytes` unpacked (declared sizes and written data);
// - nothing is written through a link, and no entry replaces what an earlier one wrote (it is
//   skipped: libarchive's secure and no-overwrite flags).
//
//   UnpackRules rules;
//   rules.strip_components = 1;                       // "node-v22.14.0-linux-x64/bin/node" -> bin/node
//   auto unpacked = unpack_archive(file, staging, rules);
//   if (!unpacked) … unpacked.error().kind, unpacked.error().detail …
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace mirel_agent_core {

enum class ArchiveFormats { TarGz, Zip, Any };  // Any: tar or zip, gzip, xz or zstd compressed

struct UnpackRules {
    ArchiveFormats formats = ArchiveFormats::Any;
    int strip_components = 0;  // leading path components dropped; entries left empty are skipped
    std::uint64_t max_bytes = 2ull << 30;
    std::uint64_t max_entries = 200'000;
};

struct UnpackError {
    enum class Kind {
        Open,             // the file cannot be opened or is no archive (detail: the reader's text)
        Corrupt,          // a header or data block cannot be read (the reader's text)
        UnsafePath,       // an absolute path or ".." (the entry's path)
        UnsafeLink,       // a link leading out of the tree (the link's target)
        UnsupportedType,  // not a file, directory or link (the entry's path)
        TooManyEntries,
        TooLarge,
        Write,            // the destination refused an entry (the writer's text)
    };
    Kind kind;
    std::string detail;
};

base::Result<void, UnpackError> unpack_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& destination,
                                               const UnpackRules& rules);

}  // namespace mirel_agent_core
