/*
 * Makes, finds and clears the directories that browsers keep their files in, with an flock on each
 * directory telling a live run from a dead one. makePrivateDirectory hands the locked descriptor
 * to its caller, and the lock lasts as long as that descriptor stays open.
 * removeAbandonedDirectories tries the same lock without waiting and passes what it wins to
 * removeTree.
 */
#include "browser/process/private_directory.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/logger.hpp"

namespace pantograph {

namespace {

// A private directory's name, and the name it is made under before it is locked.
constexpr std::string_view privateDirectoryPrefix = "pantograph-browser-";
constexpr std::string_view privateDirectoryPattern = "pantograph-browser-XXXXXX";
constexpr std::string_view unlockedDirectoryPrefix = "pantograph-making-";
constexpr std::string_view browserTmpName = "tmp";

// The longest path of a Unix socket, and where the browser keeps its singleton socket below
// its temporary directory (Chromium's name; the other browsers' are shorter).
constexpr std::size_t socketPathMax = 107;
constexpr std::string_view socketBelowTmp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

}  // namespace

std::filesystem::path privateDirectoryBase(const char* tmpdir) {
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Everything but the base takes 75 bytes (1 + 25 + 1 + 3 + 45), so a base of up to 32 bytes is
  // kept and one of 33 gives way to /tmp.
  const std::size_t socketPath =
      base.size() + 1 + privateDirectoryPattern.size() + 1 + browserTmpName.size() + socketBelowTmp.size();
  if (socketPath > socketPathMax) return "/tmp";
  return base;
}

void removeTree(const std::filesystem::path& tree) {
  // Returning 0 keeps nftw walking after an entry that could not be removed; FTW_DEPTH visits a
  // directory after its contents, when it can be empty.
  auto removeEntry = [](const char* path, const struct stat*, int, FTW*) {
    (void)::remove(path);
    return 0;
  };
  // Gone over again while it is still there (a few passes at most).
  for (int pass = 0; pass < 20 && ::access(tree.c_str(), F_OK) == 0; ++pass) {
    (void)nftw(tree.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

Result<PrivateDirectory> makePrivateDirectory(const std::filesystem::path& base) {
  std::string making = (base / unlockedDirectoryPrefix).string() + "XXXXXX";
  if (mkdtemp(making.data()) == nullptr) return fail(posixError("mkdtemp " + making, errno));
  Descriptor lock(::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || flock(lock.get(), LOCK_EX) != 0) {
    // Saved first, since rmdir may overwrite errno.
    const int error = errno;
    ::rmdir(making.c_str());
    return fail(posixError("lock " + making, error));
  }
  // Keeps the six characters mkdtemp chose: pantograph-making-Ab12Cd becomes
  // pantograph-browser-Ab12Cd.
  const std::string home = (base / privateDirectoryPrefix).string() +
                           making.substr(making.size() - (privateDirectoryPattern.size() - privateDirectoryPrefix.size()));
  // The lock belongs to the open descriptor and not to the name, so it survives the rename.
  if (::rename(making.c_str(), home.c_str()) != 0) {
    const int error = errno;
    ::rmdir(making.c_str());
    return fail(posixError("rename " + making, error));
  }
  PrivateDirectory made{home, std::move(lock)};
  std::error_code ignored;
  for (const auto& sub : {made.config(), made.cache(), made.tmp()}) std::filesystem::create_directory(sub, ignored);
  return made;
}

void removeAbandonedDirectories(const std::filesystem::path& base) {
  std::error_code error;
  // A base that cannot be opened sets the error and yields no entries.
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(privateDirectoryPrefix)) continue;
    struct stat info {};
    // lstat judges a link itself, so a link with a matching name is passed over, as is another
    // user's directory.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    Descriptor lock(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held: a run still drives its browser.
    if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The lock stays held until this entry's turn ends, so another sweep skips the directory
    // meanwhile.
    removeTree(entry.path());
    log.debug("[DEBUG] Removed the private directory of a run that was killed: " + entry.path().string());
  }
}

}  // namespace pantograph
