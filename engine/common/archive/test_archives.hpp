#pragma once
// Test support (header-only): builds zip and gzip-compressed tar archives in
// memory with libarchive's writer, including entries no sane archiver would
// write (climbing names, links, fifos).

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::engine::archive::testing {

struct TestEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string data;             // file content
  std::string target;           // link target
  std::uint64_t zero_size = 0;  // extra zero bytes after `data` (big files compress well)
  unsigned mode = 0;            // permission bits; 0: 0644 for files, 0755 for folders
};

inline TestEntry file(std::string name, std::string data) {
  return {std::move(name), TestEntry::Kind::File, std::move(data), {}, 0};
}
inline TestEntry zeros(std::string name, std::uint64_t size) {
  return {std::move(name), TestEntry::Kind::File, {}, {}, size};
}
inline TestEntry folder(std::string name) { return {std::move(name), TestEntry::Kind::Folder, {}, {}, 0}; }
inline TestEntry symlink(std::string name, std::string target) {
  return {std::move(name), TestEntry::Kind::Symlink, {}, std::move(target), 0};
}
inline TestEntry hardlink(std::string name, std::string target) {
  return {std::move(name), TestEntry::Kind::Hardlink, {}, std::move(target), 0};
}
inline TestEntry fifo(std::string name) { return {std::move(name), TestEntry::Kind::Fifo, {}, {}, 0}; }

enum class Format { Zip, Tgz };

namespace detail {
inline la_ssize_t append(struct archive*, void* out, const void* buf, size_t size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  bytes->insert(bytes->end(), p, p + size);
  return static_cast<la_ssize_t>(size);
}
inline void check(struct archive* a, int rc) {
  if (rc < ARCHIVE_WARN) {
    const char* text = archive_error_string(a);
    throw std::runtime_error(text ? text : "archive write failed");
  }
}
}  // namespace detail

inline std::vector<std::uint8_t> build_archive(Format format, const std::vector<TestEntry>& entries) {
  std::vector<std::uint8_t> out;
  struct archive* a = archive_write_new();
  if (format == Format::Zip) {
    detail::check(a, archive_write_set_format_zip(a));
  } else {
    detail::check(a, archive_write_set_format_pax_restricted(a));
    detail::check(a, archive_write_add_filter_gzip(a));
  }
  // Write everything out at once rather than padding to 10240-byte blocks.
  archive_write_set_bytes_in_last_block(a, 1);
  detail::check(a, archive_write_open2(a, &out, nullptr, detail::append, nullptr, nullptr));
  std::string zero_block(64 * 1024, '\0');
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    std::uint64_t size = 0;
    switch (e.kind) {
      case TestEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        size = e.data.size() + e.zero_size;
        break;
      case TestEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TestEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case TestEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case TestEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (e.mode != 0) archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    detail::check(a, archive_write_header(a, entry));
    if (!e.data.empty())
      detail::check(
          a, static_cast<int>(archive_write_data(a, e.data.data(), e.data.size()) < 0 ? ARCHIVE_FATAL : ARCHIVE_OK));
    for (std::uint64_t left = e.zero_size; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
      if (archive_write_data(a, zero_block.data(), n) < 0) detail::check(a, ARCHIVE_FATAL);
      left -= n;
    }
    archive_entry_free(entry);
  }
  detail::check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

}  // namespace vexo::engine::archive::testing
