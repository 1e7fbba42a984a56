#include "base/file_replacement.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/posix.hpp"
#include "base/write_all.hpp"

namespace pantograph {

namespace replace_file_testing {
namespace {
Hook& hook() {
  static Hook installed;
  return installed;
}
}  // namespace
void setHook(Hook replacement) { hook() = std::move(replacement); }
}  // namespace replace_file_testing

namespace {

using replace_file_testing::Stage;

// As many links in a row as the kernel follows before it gives up (ELOOP).
constexpr int linkLimit = 40;

Error fileError(std::string_view operation, const std::string& file, int error) {
  return posixError(std::string(operation) + " " + file, error);
}

Error refusal(const std::string& file, const std::string& why) { return Error("open " + file + ": refused: " + why); }

std::string uidText(uid_t uid) { return "(uid " + std::to_string(uid) + ")"; }

std::string kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

// The directory part of a name ("." when there is none) and the last component.
std::pair<std::string, std::string> splitName(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// Why a symbolic link may not be followed, or nothing when it may: only a link of the
// process's own user or of root, which no other user can have planted or redirected (the
// kernel's own rule for sticky directories, here for every directory; root may write anywhere
// anyway), and with one hard link, since a hard link to someone else's symbolic link carries
// that one's owner.
std::optional<std::string> linkRefusal(const struct stat& link, bool follow) {
  if (!follow) return "a symbolic link, which is not followed here";
  if (link.st_uid != ::geteuid() && link.st_uid != 0) return "a symbolic link of another user " + uidText(link.st_uid);
  if (link.st_nlink > 1) return "a symbolic link with more than one hard link";
  return std::nullopt;
}

// The text of the link that `link` (opened with O_PATH | O_NOFOLLOW) is: read from the link
// that was judged, never from its name again.
Result<std::string> linkText(int link, const std::string& file) {
  std::string text(PATH_MAX, '\0');
  ssize_t length = ::readlinkat(link, "", text.data(), text.size());
  if (length < 0) return fail(fileError("open", file, errno));
  if (static_cast<std::size_t>(length) >= text.size()) return fail(fileError("open", file, ENAMETOOLONG));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Opens (O_PATH) the directory `path` names from `at`: the kernel walks every component but
// the last one; the last one, when it is a link, is judged as a link at the file's name is.
Result<Descriptor> openDirectory(int at, std::string path, const std::string& file, int depth) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) path = ".";
  auto [parentName, last] = splitName(path);
  if (path == "/" || last == "." || last == "..") {
    Descriptor directory(::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return fail(fileError("open", file, errno));
    return directory;
  }
  Descriptor parent(::openat(at, parentName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(fileError("open", file, errno));
  Descriptor entry(::openat(parent.get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return fail(fileError("open", file, errno));
  struct stat status {};
  if (::fstat(entry.get(), &status) != 0) return fail(fileError("open", file, errno));
  if (S_ISDIR(status.st_mode)) return entry;
  if (!S_ISLNK(status.st_mode)) return fail(fileError("open", file, ENOTDIR));
  if (auto why = linkRefusal(status, true)) return fail(refusal(file, *why));
  if (depth >= linkLimit) return fail(fileError("open", file, ELOOP));
  auto text = linkText(entry.get(), file);
  if (!text) return fail(text.error());
  return openDirectory(parent.get(), *text, file, depth + 1);
}

// Where the bytes go: the directory and the name in it, after the links that may be followed,
// and the regular file there now, if any.
struct Target {
  Descriptor directory;
  std::string name;
  std::optional<struct stat> existing;
};

// Follows the links at `name` in `directory` that may be followed, down to a name that holds
// a regular file or nothing. Every entry is opened with O_PATH and looked at before anything
// else is done with it: a FIFO or a device is never opened for real.
Result<Target> resolveTarget(Descriptor directory, std::string name, const std::string& file, const ReplaceOptions& options) {
  for (int depth = 0;; ++depth) {
    Descriptor entry(::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      if (errno == ENOENT) return Target{std::move(directory), std::move(name), std::nullopt};
      return fail(fileError("open", file, errno));
    }
    struct stat status {};
    if (::fstat(entry.get(), &status) != 0) return fail(fileError("open", file, errno));
    if (S_ISREG(status.st_mode)) return Target{std::move(directory), std::move(name), status};
    if (S_ISDIR(status.st_mode)) return fail(fileError("open", file, EISDIR));
    if (!S_ISLNK(status.st_mode)) return fail(refusal(file, "not a regular file (" + kindOf(status.st_mode) + ")"));
    // A link that may be followed: the file it leads to is replaced in its own directory.
    if (auto why = linkRefusal(status, options.followOwnLinks)) return fail(refusal(file, *why));
    if (depth >= linkLimit) return fail(fileError("open", file, ELOOP));
    auto text = linkText(entry.get(), file);
    if (!text) return fail(text.error());
    auto [directoryName, base] = splitName(*text);
    if (base.empty() || base == "." || base == "..") return fail(fileError("open", file, EISDIR));
    auto next = openDirectory(directory.get(), directoryName, file, depth + 1);
    if (!next) return fail(next.error());
    directory = std::move(*next);
    name = base;
  }
}

// A refusal of the directory or of the old file's replacement as such, rather than a lack of
// space, inodes or quota: the file itself may still take the bytes in place.
bool refusedHere(int error) { return error == EACCES || error == EPERM || error == EROFS || error == EBUSY; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why the old file may not be written in place, or nothing when it may.
std::optional<std::string> inPlaceRefusal(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return "not a regular file (" + kindOf(status.st_mode) + ")";
  if (status.st_uid != ::geteuid()) return "a file of another user " + uidText(status.st_uid);
  if (status.st_nlink > 1) return "more than one hard link";
  return std::nullopt;
}

// The plain way, for a directory that takes no new file: truncate the old file where it is and
// write it. Only a regular file of our own with no other name is written so; what the name
// holds is judged again on the opened descriptor. `mode` is the permission bits it ends with.
Result<void> writeInPlace(const Target& target, const std::string& file, std::string_view bytes, mode_t mode,
                          const WaitContext& context) {
  if (auto why = inPlaceRefusal(*target.existing)) return fail(refusal(file, *why));
  Descriptor fd(::openat(target.directory.get(), target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(fileError("open", file, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(fileError("open", file, errno));
  if (auto why = inPlaceRefusal(status)) return fail(refusal(file, *why));
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(fileError("open", file, errno));
  if (context.interrupted()) return fail(context.interruptionError());
  if (::ftruncate(fd.get(), 0) != 0) return fail(fileError("write", file, errno));
  if (int error = writeAll(fd.get(), bytes); error != 0) return fail(fileError("write", file, error));
  if ((status.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return fail(fileError("write", file, errno));
  if (::close(fd.release()) != 0) return fail(fileError("close", file, errno));
  return {};
}

// Creates a new hidden file in `directory`, named after `base`, with the permission bits
// `mode`. Returns the descriptor and fills `name`, or -1 with errno set.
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
    // O_EXCL: a new file, never whatever another process put at the name first.
    int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Result<void> replaceFile(const std::string& file, std::string_view bytes, const WaitContext& context,
                         const ReplaceOptions& options) {
  auto [directoryName, base] = splitName(file);
  auto directory = openDirectory(AT_FDCWD, directoryName, file, 0);
  if (!directory) return fail(directory.error());
  if (base.empty()) return fail(fileError("open", file, EISDIR));
  auto resolved = resolveTarget(std::move(*directory), base, file, options);
  if (!resolved) return fail(resolved.error());
  const Target& target = *resolved;
  const int dir = target.directory.get();

  // An old file of our own keeps its permission bits (less set-id and sticky) and its group;
  // the file of another user that the new one replaces passes nothing on.
  const bool own = target.existing && target.existing->st_uid == ::geteuid();
  std::optional<mode_t> mode = options.exactMode;
  if (mode) *mode &= 07777;
  if (!mode && own) mode = target.existing->st_mode & 0777;

  std::string temporary;
  // 0644 for a new file, so that the process's file-creation mask (and the directory's default
  // ACL) applies just as it would to the file itself; readable by its owner only until it has
  // the bits it is meant to have.
  Descriptor fd(createTemporary(dir, target.name, mode ? 0600 : 0644, temporary));
  if (!fd) {
    const int error = errno;
    // Writing in place is for a writable file in a directory that takes no new file. Lack of
    // space or inodes would only break the old file half-way.
    if (refusedHere(error) && target.existing && options.mayWriteInPlace) {
      return writeInPlace(target, file, bytes, mode.value_or(0644), context);
    }
    return fail(fileError("open", file, error));
  }

  auto abandon = [&](Error error) {
    fd.reset();
    ::unlinkat(dir, temporary.c_str(), 0);
    return fail(std::move(error));
  };
  if (int error = writeAll(fd.get(), bytes); error != 0) return abandon(fileError("write", file, error));
  if (mode && ::fchmod(fd.get(), *mode) != 0) return abandon(fileError("write", file, errno));
  if (own && options.exactMode == std::nullopt) (void)::fchown(fd.get(), static_cast<uid_t>(-1), target.existing->st_gid);
  // On disk before it takes the old file's place, so that a crash leaves one or the other.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return abandon(fileError("write", file, errno));
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return abandon(fileError("write", file, errno));
  // The descriptor stays open until the file is in place: while it is, its inode cannot be freed
  // and given to something another process puts at the temporary name.

  auto& hook = replace_file_testing::hook();
  if (hook) hook(Stage::Written, dir, temporary);
  if (context.interrupted()) return abandon(context.interruptionError());
  // Another process that may write the directory can swap the temporary file for something
  // of its own; the rename would put that in the file's place.
  struct stat now {};
  if (::fstatat(dir, temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) || !sameFile(now, written)) {
    return abandon(Error("write " + file + ": refused: the temporary file was replaced by another process"));
  }
  if (hook) hook(Stage::Checked, dir, temporary);
  if (::renameat(dir, temporary.c_str(), dir, target.name.c_str()) != 0) {
    const int error = errno;
    fd.reset();
    ::unlinkat(dir, temporary.c_str(), 0);
    if (!refusedHere(error)) return fail(fileError("write", file, error));
    // A sticky directory keeps another user's file from being replaced.
    if (target.existing && !own) return fail(refusal(file, "a file of another user " + uidText(target.existing->st_uid)));
    if (target.existing && options.mayWriteInPlace) return writeInPlace(target, file, bytes, mode.value_or(0644), context);
    return fail(fileError("write", file, error));
  }
  if (::fstatat(dir, target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) || !sameFile(now, written)) {
    return fail(Error("write " + file + ": refused: the name holds another file after the rename (changed by another process)"));
  }
  if (::close(fd.release()) != 0) return fail(fileError("close", file, errno));
  return {};
}

}  // namespace pantograph
