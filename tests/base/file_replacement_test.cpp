#include "base/file_replacement.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/interruption.hpp"
#include "files.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

// Runs `body` in a child process and returns what it returned: for tests that change the
// process's mount namespace or identity.
std::string inChild(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    std::string result = body();
    if (write(pipeEnds[1], result.data(), result.size()) < 0) std::_Exit(1);
    std::_Exit(0);
  }
  close(pipeEnds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "replace-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  }
  static mode_t mode(const fs::path& file) {
    struct stat info {};
    stat(file.c_str(), &info);
    return info.st_mode & 07777;
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename().string());
    return found;
  }

  fs::path dir;
  const std::string image = std::string("\x89PNG\r\n\x1a\n\0new", 12);
};

TEST_F(ReplaceFile, NewFileGetsDefaultModeLessTheUmask) {
  mode_t old = umask(027);
  auto written = replaceFile((dir / "a.png").string(), image);
  umask(old);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(readFile(dir / "a.png"), image);
  EXPECT_EQ(mode(dir / "a.png"), 0640u);
  EXPECT_EQ(names(), std::set<std::string>{"a.png"});
}

TEST_F(ReplaceFile, ExistingFileKeepsItsMode) {
  write(dir / "a.png", "old picture", 0600);
  ASSERT_TRUE(replaceFile((dir / "a.png").string(), image).has_value());
  EXPECT_EQ(readFile(dir / "a.png"), image);
  EXPECT_EQ(mode(dir / "a.png"), 0600u);
  EXPECT_EQ(names(), std::set<std::string>{"a.png"});
}

TEST_F(ReplaceFile, SymlinkKeepsPointingAtTheReplacedTarget) {
  fs::create_directory(dir / "real");
  write(dir / "real" / "t.png", "old picture", 0640);
  fs::create_symlink("real/t.png", dir / "link.png");
  ASSERT_TRUE(replaceFile((dir / "link.png").string(), image).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_EQ(fs::read_symlink(dir / "link.png"), "real/t.png");
  EXPECT_EQ(readFile(dir / "real" / "t.png"), image);
  EXPECT_EQ(mode(dir / "real" / "t.png"), 0640u);
  EXPECT_EQ(fs::directory_iterator(dir / "real")->path().filename(), "t.png");
}

TEST_F(ReplaceFile, InterruptedBeforeTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
  write(dir / "a.png", "old picture", 0644);
  Interruption interruption;
  interruption.interrupt(SIGTERM);
  auto written = replaceFile((dir / "a.png").string(), image, WaitContext(interruption));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "interrupted by signal: terminated");
  EXPECT_EQ(readFile(dir / "a.png"), "old picture");
  EXPECT_EQ(names(), std::set<std::string>{"a.png"});
}

TEST_F(ReplaceFile, MissingDirectoryIsAnOpenError) {
  std::string file = (dir / "missing" / "a.png").string();
  auto written = replaceFile(file, image);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open " + file + ": no such file or directory");
}

// The write fails half-way (a file size limit in a child process): the old picture stays,
// and no temporary file is left beside it.
TEST_F(ReplaceFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  write(dir / "a.png", "old picture", 0644);
  std::string file = (dir / "a.png").string();
  auto child = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = replaceFile(file, std::string(65536, 'x'));
    std::cerr << (written ? std::string("written") : written.error().text());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^write .*/a\\.png: file too large$");
  EXPECT_EQ(readFile(file), "old picture");
  EXPECT_EQ(names(), std::set<std::string>{"a.png"});
}

// A directory that takes no new file (here: not writable for an unprivileged user): a
// writable picture of our own with no other name is rewritten in place; another user's file,
// or one with a second name, is never written so.
TEST_F(ReplaceFile, UnwritableDirectoryWritesOnlyAnOwnSingleFileInPlace) {
  const bool root = geteuid() == 0;
  const uid_t runner = root ? 65534 : geteuid();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the runner reaches what lies below
  struct Case {
    std::string what;
    uid_t owner;
    bool secondName;
    std::string error;  // empty: written in place
  };
  const std::vector<Case> cases = {
      {"own file", runner, false, ""},
      {"own file with a second name", runner, true, "refused: more than one hard link"},
      {"another user's file", 0, false, "refused: a file of another user (uid 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != runner && !root) continue;  // needs root to give the file away
    fs::remove_all(dir / "d");
    fs::create_directory(dir / "d");
    const fs::path file = dir / "d" / "a.png";
    write(file, "old picture", 0666);
    if (root) {
      ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    }
    if (c.secondName) fs::create_hard_link(file, dir / "d" / "b.png");
    ASSERT_EQ(chmod((dir / "d").c_str(), 0555), 0);
    struct stat before {};
    stat(file.c_str(), &before);
    std::string report = inChild([&]() -> std::string {
      if (root && setresuid(runner, runner, runner) != 0) return "cannot switch to the runner";
      auto written = replaceFile(file.string(), image);
      return written ? "written" : written.error().text();
    });
    EXPECT_EQ(report, c.error.empty() ? "written" : "open " + file.string() + ": " + c.error);
    chmod((dir / "d").c_str(), 0755);
    struct stat after {};
    stat(file.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(file), c.error.empty() ? image : "old picture");
  }
}

// What the name leads to through our own link is a device, not a picture: refused, and the
// device is never opened.
TEST_F(ReplaceFile, DeviceBehindOwnLinkIsRefused) {
  fs::path device = dir / "full";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
  fs::create_symlink(device, dir / "a.png");
  std::string file = (dir / "a.png").string();
  auto written = replaceFile(file, image);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open " + file + ": refused: not a regular file (a character device)");
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(names(), (std::set<std::string>{"a.png", "full"}));
}

// The metrics file's options: exact bits whatever the umask and the old file had, and no link
// followed, not even our own.
TEST_F(ReplaceFile, ExactModeAndNoLinksFollowed) {
  write(dir / "a.png", "old", 04700);
  const mode_t old = umask(077);
  auto exact = replaceFile((dir / "a.png").string(), image, {}, ReplaceOptions{.exactMode = 0644});
  auto fresh = replaceFile((dir / "b.png").string(), image, {}, ReplaceOptions{.exactMode = 0644});
  umask(old);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_EQ(mode(dir / "a.png"), 0644u);
  EXPECT_EQ(mode(dir / "b.png"), 0644u);

  write(dir / "target.png", "old", 0644);
  fs::create_symlink("target.png", dir / "link.png");
  const std::string link = (dir / "link.png").string();
  auto written = replaceFile(link, image, {}, ReplaceOptions{.followOwnLinks = false});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open " + link + ": refused: a symbolic link, which is not followed here");
  EXPECT_EQ(readFile(dir / "target.png"), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"a.png", "b.png", "link.png", "target.png"}));
}

// Reads one of the kernel's fs.protected_* settings (never written: they are the whole
// machine's), for the messages of a failing case.
std::string kernelSetting(const std::string& name) {
  std::ifstream in("/proc/sys/fs/" + name);
  std::string value;
  in >> value;
  return name + "=" + (value.empty() ? "?" : value);
}

// Another user plants something at the thumbnail's name, or swaps the temporary file while it is
// written. The directory is one where the kernel's own protections (fs.protected_symlinks,
// _fifos, _regular) never apply: not sticky, or sticky and owned by the planter. Each case runs
// in a child process as the runner: root, and an ordinary user (when the test runs as root);
// planting another user's file needs root, so without it only the runner's own plants are tried.
TEST_F(ReplaceFile, WhatAnotherUserPlantsAtTheNameIsNeverWrittenThrough) {
  const bool root = geteuid() == 0;
  const uid_t other = 65534;
  enum class After { Link, Fifo, NewFile, OldFile };
  struct Case {
    std::string what;
    std::string name;                                                // written, relative to the directory
    std::function<void(const fs::path&, uid_t)> plant;               // given the directory and the runner
    bool foreign;                                                    // plants a file of another user
    std::string error;                                               // after "open <file>: "; empty: written
    After after;                                                     // what the name holds then
    mode_t mode = 0;                                                 // of the file written (After::NewFile)
    std::optional<replace_file_testing::Stage> swap = std::nullopt;  // the temporary file swapped then
    bool replacedOnlyWhereAllowed = false;                           // another user's file: refused in their sticky directory
  };
  // Root gives what it plants to its owner; without root, everything is the runner's anyway.
  const auto owned = [root](const fs::path& file, uid_t owner) {
    if (root) {
      ASSERT_EQ(lchown(file.c_str(), owner, owner), 0);
    }
  };
  const auto link = [&](std::string to, bool foreign, std::string at = "x.png") {
    return [=](const fs::path& d, uid_t runner) {
      fs::create_symlink(to, d / at);
      owned(d / at, foreign ? other : runner);
    };
  };
  const auto file = [&](mode_t mode, bool foreign) {
    return [=](const fs::path& d, uid_t runner) {
      write(d / "x.png", "old", mode);
      owned(d / "x.png", foreign ? other : runner);
      ASSERT_EQ(chmod((d / "x.png").c_str(), mode), 0);  // chown clears set-id bits
    };
  };
  const std::string foreignLink = "refused: a symbolic link of another user (uid 65534)";
  const std::vector<Case> cases = {
      {"another user's link to our file", "x.png", link("../victim", true), true, foreignLink, After::Link},
      {"another user's dangling link", "x.png", link("../secret/new.png", true), true, foreignLink, After::Link},
      {"our own link", "x.png", link("../mine.png", false), false, "", After::Link},
      // Root may write anywhere anyway: a link of root's is followed as the kernel follows it.
      {"root's link to our file", "x.png",
       [&](const fs::path& d, uid_t) {
         fs::create_symlink("../mine.png", d / "x.png");
         owned(d / "x.png", 0);
       },
       true, "", After::Link},
      {"a hard link to our file", "x.png", [&](const fs::path& d, uid_t) { fs::create_hard_link(d / "../victim", d / "x.png"); },
       false, "", After::NewFile, 0600},
      {"another user's FIFO", "x.png",
       [&](const fs::path& d, uid_t) {
         ASSERT_EQ(mkfifo((d / "x.png").c_str(), 0666), 0);
         owned(d / "x.png", other);
       },
       true, "refused: not a regular file (a FIFO)", After::Fifo},
      {"another user's file", "x.png", file(0666, true), true, "", After::NewFile, 0644, std::nullopt, true},
      {"another user's set-user-id file", "x.png", file(04777, true), true, "", After::NewFile, 0644, std::nullopt, true},
      {"our own set-user-id file", "x.png", file(04750, false), false, "", After::NewFile, 0750},
      {"another user's link as the last directory", "sub/x.png", link("../secret", true, "sub"), true, foreignLink, After::Link},
      {"our own link as the last directory", "sub/x.png", link("../secret", false, "sub"), false, "", After::Link},
      {"the temporary file swapped before its check", "x.png", file(0644, false), false, "", After::OldFile, 0,
       replace_file_testing::Stage::Written},
      // Its inode freed, the next file made could be given the same number: that is no match.
      {"the temporary file removed before its check and a link made in its place", "x.png", file(0644, false), false, "",
       After::OldFile, 0, replace_file_testing::Stage::Written},
      {"the temporary file swapped right before the rename", "x.png", file(0644, false), false, "", After::Link, 0,
       replace_file_testing::Stage::Checked},
  };
  struct Directory {
    std::string what;
    uid_t owner;  // 0: the test's own user
    mode_t mode;
  };
  const std::vector<Directory> directories = {{"a plain 0777 directory", 0, 0777},
                                              {"another user's sticky 01777 directory", other, 01777}};
  std::vector<uid_t> runners = {geteuid()};
  if (root) runners.push_back(1001);
  const std::string settings =
      kernelSetting("protected_symlinks") + " " + kernelSetting("protected_fifos") + " " + kernelSetting("protected_regular");

  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the runner reaches what lies below
  int skipped = 0;
  for (uid_t runner : runners) {
    for (const Directory& where : directories) {
      for (const Case& c : cases) {
        SCOPED_TRACE("run as uid " + std::to_string(runner) + ", " + where.what + ", " + c.what + "; " + settings);
        if ((c.foreign || where.owner != 0) && !root) {
          ++skipped;
          continue;
        }
        // dir/victim and dir/secret/ are the runner's own, out of the other user's reach.
        fs::path base = dir / "scene";
        fs::remove_all(base);
        fs::create_directories(base / "secret");
        fs::create_directory(base / "d");
        write(base / "victim", "victim", 0600);
        write(base / "mine.png", "mine", 0640);
        for (const char* mine : {"", "secret", "victim", "mine.png"}) owned(base / mine, runner);
        owned(base / "d", where.owner);
        ASSERT_EQ(chmod((base / "secret").c_str(), 0700), 0);
        ASSERT_EQ(chmod((base / "d").c_str(), where.mode), 0);
        c.plant(base / "d", runner);
        const fs::path target = base / "d" / c.name;
        const std::string name = target.string();

        std::string report = inChild([&]() -> std::string {
          if (runner != geteuid() && (setresgid(runner, runner, runner) != 0 || setresuid(runner, runner, runner) != 0))
            return "cannot switch to the runner";
          umask(022);
          if (c.swap) {
            replace_file_testing::setHook([&](replace_file_testing::Stage stage, int directory, const std::string& temporary) {
              if (stage != *c.swap) return;
              // As a racing process would: the written file moved aside (or removed), a link to our
              // file put in its place.
              if (c.what.find("removed") != std::string::npos) {
                unlinkat(directory, temporary.c_str(), 0);
              } else {
                renameat(directory, temporary.c_str(), directory, "moved-aside");
              }
              symlinkat((base / "victim").c_str(), directory, temporary.c_str());
            });
          }
          auto written = replaceFile(name, image);
          return written ? "written" : written.error().text();
        });

        const bool refusedHere = c.replacedOnlyWhereAllowed && where.mode & S_ISVTX && runner != 0;
        std::string expected = "written";
        if (!c.error.empty()) expected = "open " + name + ": " + c.error;
        if (refusedHere) expected = "open " + name + ": refused: a file of another user (uid 65534)";
        if (c.swap == replace_file_testing::Stage::Written)
          expected = "write " + name + ": refused: the temporary file was replaced by another process";
        if (c.swap == replace_file_testing::Stage::Checked)
          expected = "write " + name + ": refused: the name holds another file after the rename (changed by another process)";
        EXPECT_EQ(report, expected);

        // Nothing of ours was written through what was planted.
        EXPECT_EQ(readFile(base / "victim"), "victim");
        EXPECT_EQ(mode(base / "victim"), 0600u);
        std::set<std::string> secret;
        for (const auto& entry : fs::directory_iterator(base / "secret")) secret.insert(entry.path().filename().string());
        const bool throughOwnDirectoryLink = c.name == "sub/x.png" && c.error.empty();
        EXPECT_EQ(secret, throughOwnDirectoryLink ? std::set<std::string>{"x.png"} : std::set<std::string>{});

        // What the name's first component holds now: the file, or the link as its directory.
        const fs::path planted = base / "d" / *fs::path(c.name).begin();
        struct stat at {};
        ASSERT_EQ(lstat(planted.c_str(), &at), 0);
        const After after = refusedHere ? After::OldFile : c.after;
        switch (after) {
          case After::Link: EXPECT_TRUE(S_ISLNK(at.st_mode)); break;
          case After::Fifo: EXPECT_TRUE(S_ISFIFO(at.st_mode)); break;
          case After::NewFile:
            EXPECT_EQ(readFile(target), image);
            EXPECT_EQ(at.st_uid, runner);
            EXPECT_EQ(at.st_mode & 07777, c.mode);
            EXPECT_EQ(at.st_nlink, 1u);
            break;
          case After::OldFile: EXPECT_NE(readFile(target), image); break;
        }
        // A link that was followed leads to our own file, replaced with our picture.
        if (c.error.empty() && !c.swap && c.after == After::Link) {
          const fs::path followed = c.name == "x.png" ? base / "mine.png" : base / "secret" / "x.png";
          EXPECT_EQ(readFile(followed), image);
          struct stat real {};
          stat(followed.c_str(), &real);
          EXPECT_EQ(real.st_uid, runner);
          EXPECT_EQ(real.st_mode & 07777, c.name == "x.png" ? 0640u : 0644u);
        }
        // No temporary file is left behind (the swapped one aside, which the other process made).
        for (const auto& entry : fs::directory_iterator(base / "d"))
          EXPECT_FALSE(entry.path().filename().string().starts_with(".x.png.tmp-")) << entry.path();
      }
    }
  }
  if (skipped > 0) std::cout << "[ INFO     ] " << skipped << " cases need root to plant another user's file\n";
}

// A link the kernel refuses to follow on every system: a loop.
TEST_F(ReplaceFile, LinkLoopIsRefusedAndStaysALink) {
  fs::create_symlink("loop.png", dir / "loop.png");
  const std::string file = (dir / "loop.png").string();
  auto written = replaceFile(file, image);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "open " + file + ": too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(dir / "loop.png"));
  EXPECT_EQ(names(), std::set<std::string>{"loop.png"});
}

// A file system with bytes but no inode left: no temporary file can be made, and the old
// picture stays whole (writing it in place would truncate it and then run out of bytes).
TEST_F(ReplaceFile, NoFreeInodeIsAnErrorThatKeepsTheOldFile) {
  const std::string file = (dir / "a.png").string();
  std::string report = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8") != 0) {
      return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    }
    write(file, "old picture", 0644);
    for (int i = 0;; ++i) {
      int fd = open((dir / ("filler-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) break;
      close(fd);
    }
    auto written = replaceFile(file, std::string(128 * 1024, 'x'));
    std::string result = written ? std::string("written") : written.error().text();
    result += readFile(file) == "old picture" ? " | kept" : " | changed";
    for (const std::string& name : names()) {
      if (!name.starts_with("filler-")) result += " " + name;
    }
    return result;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "open " + file + ": no space left on device | kept a.png");
}

}  // namespace
}  // namespace pantograph
