/*
 * Creates a uniquely named directory through mkdtemp and deletes its tree when the owning handle
 * is destroyed.
 */
#include "mirel-agent-core/src/utils/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>


namespace mirel_agent_core {
namespace fs = std::filesystem;

base::Result<TempDir> TempDir::create(const fs::path& parent, std::string_view prefix) {
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return base::fail(std::error_code(errno, std::generic_category()).message());
    return TempDir(fs::path(templ));
}

TempDir::~TempDir() {
    // A moved-from handle has an empty path and must not delete the directory its successor now
    // owns.
    if (path_.empty())
        return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace mirel_agent_core
