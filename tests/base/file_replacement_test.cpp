#include "base/file_replacement.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A directory that takes no new file (here: not writable for an unprivileged user) still
// gets its writable picture rewritten, in place.
TEST_F(ReplaceFile, UnwritableDirectoryFallsBackToWritingInPlace) {
  write(dir / "a.png", "old picture", 0666);
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  std::string file = (dir / "a.png").string();
  struct stat before {};
  stat(file.c_str(), &before);
  auto child = [&] {
    if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(3);
    auto written = replaceFile(file, image);
    std::cerr << (written ? std::string("written") : written.error().text());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^written$");
  chmod(dir.c_str(), 0755);
  struct stat after {};
  stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(file), image);
  EXPECT_EQ(names(), std::set<std::string>{"a.png"});
}

// What the name leads to is a device, not a picture: it is written, never replaced.
TEST_F(ReplaceFile, DeviceBehindASymlinkIsWrittenNotReplaced) {
  fs::path device = dir / "full";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
  fs::create_symlink(device, dir / "a.png");
  std::string file = (dir / "a.png").string();
  auto written = replaceFile(file, image);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "write " + file + ": no space left on device");
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(names(), (std::set<std::string>{"a.png", "full"}));
}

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

// Whether the kernel protects links in sticky world-writable directories. The setting is the
// whole machine's (no namespace has one of its own), so the tests only read it.
bool symlinksProtected() {
  std::ifstream in("/proc/sys/fs/protected_symlinks");
  std::string value;
  in >> value;
  return value == "1";
}

// A link that another user planted in a sticky world-writable directory (as in /tmp) leads to
// a file of ours: the kernel refuses to follow it, and so does the save. Our own link there,
// or the other user's link in a directory that is not sticky, is followed as before.
TEST_F(ReplaceFile, LinkTheKernelRefusesToFollowIsRefusedAndNothingIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  if (!symlinksProtected()) GTEST_SKIP() << "needs fs.protected_symlinks = 1, which is the machine's own setting";
  const uid_t other = 65534;

  fs::create_directory(dir / "sticky");
  ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
  fs::create_directory(dir / "plain");
  ASSERT_EQ(chmod((dir / "plain").c_str(), 0777), 0);
  struct Case {
    std::string link;  // relative to dir
    std::string target;
    uid_t owner;
    std::string error;  // empty: the target is replaced
  };
  const std::vector<Case> cases = {
      {"sticky/planted.png", "../victim.png", other, "permission denied"},
      {"sticky/dangling.png", "../new.png", other, "permission denied"},  // would create a file of ours
      {"sticky/own.png", "../victim.png", 0, ""},
      {"plain/planted.png", "../victim.png", other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    write(dir / "victim.png", "root's file", 0600);
    fs::create_symlink(c.target, dir / c.link);
    ASSERT_EQ(lchown((dir / c.link).c_str(), c.owner, c.owner), 0);
    const std::string file = (dir / c.link).string();

    auto written = replaceFile(file, image);
    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      EXPECT_EQ(readFile(dir / "victim.png"), image);
      EXPECT_EQ(mode(dir / "victim.png"), 0600u);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text(), "open " + file + ": " + c.error);
      EXPECT_EQ(readFile(dir / "victim.png"), "root's file");
    }
    EXPECT_TRUE(fs::is_symlink(dir / c.link));
    EXPECT_EQ(names(), (std::set<std::string>{"plain", "sticky", "victim.png"}));  // no temporary left
    fs::remove(dir / c.link);
  }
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
