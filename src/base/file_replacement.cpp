#include "base/file_replacement.hpp"

#include <cerrno>
#include <optional>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/posix.hpp"
#include "base/write_all.hpp"

namespace pantograph {

namespace {

Error fileError(std::string_view operation, const std::string& file, int error) {
  return posixError(std::string(operation) + " " + file, error);
}

// The plain way: truncate the file where it is and write it.
Result<void> writeInPlace(const std::string& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fileError("open", file, errno));
  if (int error = writeAll(fd, bytes); error != 0) {
    ::close(fd);
    return fail(fileError("write", file, error));
  }
  if (::close(fd) != 0) return fail(fileError("close", file, errno));
  return {};
}

// The directory part of a name ("." when there is none) and the last component.
std::pair<std::string, std::string> splitName(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// A refusal of the directory or of the old file's replacement as such, rather than a lack of
// space, inodes or quota: the file itself may still take the bytes in place.
bool refusedHere(int error) { return error == EACCES || error == EPERM || error == EROFS || error == EBUSY; }

// Creates a new hidden file in `directory`, named after `base`, with the permission bits
// `mode`: 0644 for a new target, so that the process's file-creation mask (and the
// directory's default ACL) applies just as it would to the target itself. Returns the
// descriptor and fills `name`, or -1 with errno set.
int createTemporary(int directory, std::string base, mode_t mode, std::string& name) {
  if (base.size() > 200) base.resize(200);  // room for the suffix within a file name's limit
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += letters[pick(random)];
    name = "." + base + ".tmp-" + suffix;
    int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes a temporary file in `directory` and renames it over `base` there; `existing` is the
// old file's status, when there is one. `file` is the name the caller gave, for errors and for
// writing in place when the directory takes no new file. An interruption that has come before
// the rename removes the temporary file and leaves the old file as it was.
Result<void> replaceIn(int directory, const std::string& base, const struct stat* existing, const std::string& file,
                       std::string_view bytes, const WaitContext& context) {
  std::string temporary;
  // Until it has the old file's mode, a replacement is readable by its owner only.
  int fd = createTemporary(directory, base, existing != nullptr ? 0600 : 0644, temporary);
  if (fd < 0) {
    // Writing in place is for a writable file in a directory that takes no new file. Lack of
    // space or inodes would only break the old file half-way.
    if (refusedHere(errno)) return writeInPlace(file, bytes);
    return fail(fileError("open", file, errno));
  }

  auto abandon = [&](std::string_view operation, int error) {
    ::close(fd);
    ::unlinkat(directory, temporary.c_str(), 0);
    return fail(fileError(operation, file, error));
  };
  if (int error = writeAll(fd, bytes); error != 0) return abandon("write", error);
  if (existing != nullptr) {
    // The replacement keeps the old file's owner (where we may set it) and mode.
    (void)::fchown(fd, existing->st_uid, existing->st_gid);
    if (::fchmod(fd, existing->st_mode & 07777) != 0) return abandon("write", errno);
  }
  // On disk before it takes the old file's place, so that a crash leaves one or the other.
  if (::fsync(fd) != 0 && errno != EINVAL) return abandon("write", errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    return fail(fileError("close", file, error));
  }
  if (context.interrupted()) {
    ::unlinkat(directory, temporary.c_str(), 0);
    return fail(context.interruptionError());
  }
  if (::renameat(directory, temporary.c_str(), directory, base.c_str()) != 0) {
    int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    if (refusedHere(error)) return writeInPlace(file, bytes);
    return fail(fileError("write", file, error));
  }
  return {};
}

// Where the file that the kernel opened as `opened` lies: its directory, opened through the
// kernel, and its name there. Empty when the kernel cannot tell (no /proc).
std::optional<std::pair<int, std::string>> openedLocation(int opened) {
  std::string link = "/proc/self/fd/" + std::to_string(opened);
  std::string real(4096, '\0');
  ssize_t length = ::readlink(link.c_str(), real.data(), real.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= real.size() || real.front() != '/') return std::nullopt;
  real.resize(static_cast<std::size_t>(length));
  auto [directory, base] = splitName(real);
  int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return std::pair{fd, base};
}

}  // namespace

Result<void> replaceFile(const std::string& file, std::string_view bytes, const WaitContext& context,
                         const ReplaceOptions& options) {
  (void)options;  // taken into account by the rules below, which follow
  // Every link on the way is followed by the kernel, with its own checks (it refuses, for
  // one, a link that another user planted in a sticky world-writable directory), never here.
  auto [directoryName, base] = splitName(file);
  if (base.empty()) return writeInPlace(file, bytes);
  Descriptor directory(::open(directoryName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return fail(fileError("open", file, errno));

  struct stat entry {};
  if (::fstatat(directory.get(), base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(fileError("open", file, errno));
    return replaceIn(directory.get(), base, nullptr, file, bytes, context);
  }
  if (!S_ISLNK(entry.st_mode)) {
    // Devices, pipes and directories are not ours to replace: they get the bytes in place
    // (or the system's refusal).
    if (!S_ISREG(entry.st_mode)) return writeInPlace(file, bytes);
    return replaceIn(directory.get(), base, &entry, file, bytes, context);
  }

  // A link: the file it leads to is replaced in its own directory.
  Descriptor target(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (!target) {
    // A dangling link: the plain open creates the file it names, with the same checks.
    if (errno == ENOENT) return writeInPlace(file, bytes);
    return fail(fileError("open", file, errno));
  }
  struct stat existing {};
  if (::fstat(target.get(), &existing) != 0) return fail(fileError("open", file, errno));
  if (!S_ISREG(existing.st_mode)) return writeInPlace(file, bytes);
  auto location = openedLocation(target.get());
  if (!location) return writeInPlace(file, bytes);  // still through the kernel's open
  Descriptor targetDirectory(location->first);
  return replaceIn(targetDirectory.get(), location->second, &existing, file, bytes, context);
}

}  // namespace pantograph
