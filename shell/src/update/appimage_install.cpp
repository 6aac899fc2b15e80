#include "update/appimage_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace shell::detail {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

shell::Unexpected fail(const std::string& what, int e) {
  return err("install: " + what + ": " + errno_text(e));
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Zero, or the errno of the failed write.
int write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the first "*.AppImage" entry of a gzip-compressed tar archive to
// `fd`. The entry's own mode is not used: whoever packed the archive chose it,
// and a 0644 entry would leave the user without a program they can start, a
// 0777 one with a program anyone may rewrite.
Result<void> unpack_appimage(int fd, std::span<const std::uint8_t> data) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return err("install: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return err(std::string("install: cannot read the update archive: ") + archive_error_string(a.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return err("install: the update archive holds no .AppImage file");
    if (rc < ARCHIVE_WARN)
      return err(std::string("install: cannot read the update archive: ") + archive_error_string(a.get()));
    const char* name = archive_entry_pathname(entry);
    std::string_view n = name ? name : "";
    constexpr std::string_view suffix = ".AppImage";
    if (n.size() < suffix.size() || n.substr(n.size() - suffix.size()) != suffix) continue;
    if (archive_entry_filetype(entry) != AE_IFREG)
      return err("install: the update archive's " + std::string(n) + " is not a regular file");
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      rc = archive_read_data_block(a.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN)
        return err(std::string("install: cannot unpack the update archive: ") +
                   archive_error_string(a.get()));
      // Sparse entries come as blocks at offsets; the gaps are zeros.
      if (::lseek(fd, offset, SEEK_SET) < 0) return fail("cannot write the new AppImage", errno);
      if (int e = write_all(fd, block, size); e != 0) return fail("cannot write the new AppImage", e);
    }
    if (archive_entry_size_is_set(entry) && ::ftruncate(fd, archive_entry_size(entry)) != 0)
      return fail("cannot write the new AppImage", errno);
    return ok();
  }
}

bool is_gzip(std::span<const std::uint8_t> data) {
  return data.size() >= 3 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 0x08;
}

std::string temp_prefix(const std::string& path) { return "." + base_of(path) + ".update-"; }

// A new program that an earlier install wrote but never renamed into place
// (the process was killed) is as large as the program; it goes.
void remove_stale_temp_files(const std::string& path) {
  const std::string prefix = temp_prefix(path);
  GDir* dir = g_dir_open(dir_of(path).c_str(), 0, nullptr);
  if (!dir) return;
  while (const char* name = g_dir_read_name(dir)) {
    std::string_view n(name);
    if (n.size() != prefix.size() + 6 || n.substr(0, prefix.size()) != prefix) continue;
    const std::string file = dir_of(path) + "/" + name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(file.c_str());
  }
  g_dir_close(dir);
}

// Writes the new program to a temporary file beside the AppImage, flushed to
// disk with the old file's permission bits; gives its path.
Result<std::string> write_new_program(const std::string& path, mode_t old_mode,
                                      std::span<const std::uint8_t> update) {
  remove_stale_temp_files(path);
  std::string temp = dir_of(path) + "/" + temp_prefix(path) + "XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create the new AppImage beside the old one", errno);
  // The new program keeps the permission bits the user gave the old one,
  // whichever form it came in.
  Result<void> done = ok();
  if (is_gzip(update))
    done = unpack_appimage(fd, update);
  else if (int e = write_all(fd, update.data(), update.size()); e != 0)
    done = fail("cannot write the new AppImage", e);
  if (done && ::fchmod(fd, old_mode & 0777) != 0)
    done = fail("cannot set the new AppImage's permissions", errno);
  if (done && ::fsync(fd) != 0) done = fail("cannot write the new AppImage", errno);
  if (::close(fd) != 0 && done) done = fail("cannot write the new AppImage", errno);
  if (!done) {
    ::unlink(temp.c_str());
    return err(done.error());
  }
  return temp;
}

}  // namespace

Result<void> install_appimage(const std::string& appimage, std::span<const std::uint8_t> update) {
  if (appimage.empty()) return err(NOT_AN_APPIMAGE);
  // The file itself is replaced, not a link that leads to it.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(appimage.c_str(), nullptr), &std::free);
  if (!real) return fail("cannot find the AppImage " + appimage, errno);
  const std::string path = real.get();
  struct stat original {};
  if (::lstat(path.c_str(), &original) != 0) return fail("cannot find the AppImage " + path, errno);
  if (!S_ISREG(original.st_mode)) return err("install: the AppImage " + path + " is not a regular file");

  // The path is never without a whole program: the new one is written beside
  // it and takes its place in one rename. Until then nothing touches it, so a
  // failure or a kill at any point leaves the old program as it was.
  auto temp = write_new_program(path, original.st_mode, update);
  if (!temp) return err(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    auto failure = fail("cannot put the new AppImage in place", errno);
    ::unlink(temp->c_str());
    return failure;
  }
  // The rename is on disk once the directory is.
  if (int dir = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace shell::detail
