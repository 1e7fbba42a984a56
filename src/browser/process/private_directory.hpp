#pragma once

#include <filesystem>
#include <utility>

#include "base/error.hpp"
#include "base/posix.hpp"

namespace pantograph {

// The directory under which a browser's private directory is made: TMPDIR (/tmp when unset),
// or /tmp when TMPDIR is too long. The browser keeps a Unix socket a few levels below its
// temporary directory, and such a path may hold at most 107 bytes.
std::filesystem::path privateDirectoryBase(const char* tmpdir);

// A browser's private directory for its profile, cache and temporary files, and the lock that a
// run holds on it for its whole life: a directory whose lock is free was left by a run that was
// killed outright.
struct PrivateDirectory {
  std::filesystem::path home;
  Descriptor lock;
  // Where the browser's own directories and its standard error go below it.
  std::filesystem::path config() const { return home / "config"; }
  std::filesystem::path cache() const { return home / "cache"; }
  std::filesystem::path tmp() const { return home / "tmp"; }
  std::filesystem::path errorFile() const { return home / "browser-stderr"; }
};

// A fresh private directory below `base`, locked, with its subdirectories: made under a name that
// no run sweeps, locked, then given its final name, so that no run ever finds it unlocked.
Result<PrivateDirectory> makePrivateDirectory(const std::filesystem::path& base);

// Removes the private directories below `base` that runs of this user left without a browser
// to hold them: those whose lock is free. Logs each at DEBUG.
void removeAbandonedDirectories(const std::filesystem::path& base);

// Removes a directory and all below it, links not followed. Others may take entries away
// meanwhile (the browser's processes as they end, a release on another thread), which is no
// failure here.
void removeTree(const std::filesystem::path& tree);

}  // namespace pantograph
