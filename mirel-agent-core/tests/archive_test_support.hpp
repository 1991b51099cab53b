#pragma once
// Archives built in memory for the tests of the unpacker and of its users (the Node.js install,
// the updater): entries with any name, ".." and absolute ones included.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace archive_test {

struct Entry {
    std::string path;
    std::string content{};  // files only
    enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind{File};
    int mode{0644};
    std::string link{};  // the target of a link
};

// A gzip'd tar of the entries.
inline std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    struct archive* a = ::archive_write_new();
    ::archive_write_add_filter_gzip(a);
    ::archive_write_set_format_pax_restricted(a);
    // No zero padding after the compressed stream: a cut archive must really be cut.
    ::archive_write_set_bytes_in_last_block(a, 1);
    ::archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        struct archive_entry* entry = ::archive_entry_new();
        ::archive_entry_set_pathname(entry, e.path.c_str());
        switch (e.kind) {
            case Entry::Dir:
                ::archive_entry_set_filetype(entry, AE_IFDIR);
                ::archive_entry_set_perm(entry, 0755);
                break;
            case Entry::Symlink:
                ::archive_entry_set_filetype(entry, AE_IFLNK);
                ::archive_entry_set_symlink(entry, e.link.c_str());
                ::archive_entry_set_perm(entry, 0777);
                break;
            case Entry::Hardlink:
                ::archive_entry_set_filetype(entry, AE_IFREG);
                ::archive_entry_set_hardlink(entry, e.link.c_str());
                ::archive_entry_set_perm(entry, e.mode);
                break;
            case Entry::Fifo:
                ::archive_entry_set_filetype(entry, AE_IFIFO);
                ::archive_entry_set_perm(entry, 0644);
                break;
            case Entry::File:
                ::archive_entry_set_filetype(entry, AE_IFREG);
                ::archive_entry_set_perm(entry, e.mode);
                ::archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
        }
        ::archive_write_header(a, entry);
        if (e.kind == Entry::File)
            ::archive_write_data(a, e.content.data(), e.content.size());
        ::archive_entry_free(entry);
    }
    ::archive_write_close(a);
    ::archive_write_free(a);
    return out;
}

}  // namespace archive_test
