/*
 * Turns a list of described members into the bytes of a gzip-compressed tar, held wholly in
 * memory, and hashes such bytes for tests that need an archive's checksum. make_tar_gz walks the
 * list in order while libarchive hands its output through a callback into one string, which is
 * what sha256_of can then take. Names and link targets go in as the caller gave them, so a test
 * decides exactly what a reader of the archive will meet.
 */
#pragma once

// Builds .tar.gz archives in memory (and their hashes) for the catalog refresh tests, including the members a
// hostile archive may hold (links, devices, names leaving the folder).

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace beatforge::test {

struct TarMember {
  enum Kind { file, folder, symlink, hardlink, device };
  TarMember(std::string n, std::string d = "", Kind k = file, std::string l = "")
      : name(std::move(n)), data(std::move(d)), kind(k), link(std::move(l)) {}
  std::string name;
  std::string data;  // a file's content
  Kind kind = file;
  std::string link;  // a link's target
};

inline std::string make_tar_gz(const std::vector<TarMember>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The last block is rounded up to a multiple of 1 byte, so no padding follows the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  // Returning the full length tells libarchive that the whole buffer was taken; a smaller count
  // would read as a partial write.
  const auto append = [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) throw std::runtime_error("archive open");
  for (const TarMember& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.kind) {
      case TarMember::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header states the size ahead of the content, so it must be set before the header
        // is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case TarMember::folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case TarMember::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case TarMember::hardlink:
        // A hard link is a regular entry that names another member; its own data is not written.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case TarMember::device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
    }
    archive_write_header(a, e);
    if (m.kind == TarMember::file && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing flushes the end of the tar and gzip streams through the callback, so out is complete
  // only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Lower-case hexadecimal SHA-256, as a release manifest states an archive's hash.
inline std::string sha256_of(const std::string& data) {
  // Sized for the largest digest OpenSSL has; n comes back as 32 for SHA-256, giving 64
  // hexadecimal digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits a byte keep leading zeros: 10 becomes "0a", not "a".
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace beatforge::test
