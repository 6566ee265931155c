#include "platform/plugin/socket_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace quelt::platform::plugin {
namespace {

namespace fs = std::filesystem;

// A pid that no process has any more: a child that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// An exclusive lock on `path` through an open file of its own, which conflicts with any other
// open file's as another process's would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~HeldLock() { ::close(fd_); }
  bool Held() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

// Whether another open file could take the lock at `path` now.
bool Free(const fs::path& path) {
  HeldLock probe(path);
  return probe.Held();
}

class SocketFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "socket-folder-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    parent_ = pattern;
  }
  void TearDown() override { fs::remove_all(parent_); }

  fs::path Folder(const std::string& name) {
    fs::create_directory(parent_ / name);
    return parent_ / name;
  }

  fs::path parent_;
};

TEST(SocketFolderNameTest, PrefixesAndParent) {
  EXPECT_EQ(SocketFolderPrefix("quelt-datasource"), "quelt-datasource-");
  EXPECT_EQ(SocketFolderPrefix("a/b c*.d_e"), "a_b_c_.d_e-");
  EXPECT_EQ(SocketFolderPrefix(""), "plugin-");
  // Fixed for good: a later version must still recognise the folders an earlier one left.
  EXPECT_EQ(ShortSocketFolderPrefix("probe-datasource"), "p5cba51e9-");
  EXPECT_EQ(ShortSocketFolderPrefix("quelt-datasource"), "pf593e2f0-");
  EXPECT_EQ(SocketParent("/run/host"), "/run/host");
}

TEST_F(SocketFolderTest, MadeLockedWithOurPidAndForOurUserOnly) {
  std::optional<SocketFolder> folder;
  {
    auto made = MakeSocketFolder({.parent = parent_, .prefix = "probe-datasource-"});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    folder.emplace(std::move(*made));
  }
  const fs::path path = folder->Path();
  const std::string name = path.filename();
  const std::string start = "probe-datasource-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(name.starts_with(start)) << name;
  EXPECT_EQ(name.size(), start.size() + 6) << name;
  EXPECT_EQ(path.parent_path(), parent_);
  EXPECT_EQ(folder->SocketPath(), (path / "plugin.sock").string());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
  // Nothing else left in the parent: no half-made folder under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent_), fs::directory_iterator()), 1);

  const fs::path lock = path / "plugin.lock";
  EXPECT_FALSE(Free(lock));
  // Held on a descriptor that a program this process runs does not inherit.
  bool close_on_exec = false;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    if (fs::read_symlink(fd.path(), unreadable) == lock) {
      close_on_exec = (::fcntl(std::stoi(fd.path().filename()), F_GETFD) & FD_CLOEXEC) != 0;
    }
  }
  EXPECT_TRUE(close_on_exec);

  // Named after this very process, which a start would take for an earlier one's: the lock says
  // otherwise.
  EXPECT_TRUE(RemoveStaleSocketFolders(parent_, "probe-datasource").empty());
  EXPECT_TRUE(fs::exists(lock));

  folder.reset();
  EXPECT_FALSE(fs::exists(path));

  auto missing = MakeSocketFolder({.parent = "/nonexistent/folder", .prefix = "p-"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not make a folder for the plug-in socket under /nonexistent/folder: No such "
            "file or directory");
}

TEST_F(SocketFolderTest, RemovesOnlyOurFoldersWhoseLockIsFreeAndWhoseProcessIsGone) {
  const std::string dead = std::to_string(DeadPid());
  const std::string self = std::to_string(::getpid());
  const auto with_lock = [](const fs::path& folder) {
    std::ofstream(folder / "plugin.lock") << "";
    return folder;
  };
  // Made before folders had locks: judged by the pid alone.
  const fs::path gone = Folder("probe-datasource-" + dead + "-AbC123");
  std::ofstream(gone / "plugin.sock") << "left behind";
  fs::create_directory(gone / "inner");
  // Left by an earlier process that had our pid: this one has made no folder yet.
  const fs::path earlier_self = Folder("probe-datasource-" + self + "-XyZ789");
  const fs::path gone_locked = with_lock(Folder("probe-datasource-" + dead + "-Lock00"));
  const fs::path gone_short = with_lock(Folder("p5cba51e9-" + dead + "-Short0"));

  // In use: a plug-in in another PID namespace, whose pid means nothing here or is even ours.
  const fs::path foreign = with_lock(Folder("probe-datasource-" + dead + "-Held00"));
  const fs::path foreign_self = with_lock(Folder("probe-datasource-" + self + "-Held01"));
  const HeldLock foreign_lock(foreign / "plugin.lock");
  const HeldLock foreign_self_lock(foreign_self / "plugin.lock");
  ASSERT_TRUE(foreign_lock.Held() && foreign_self_lock.Held());

  std::vector<fs::path> kept = {
      foreign,
      foreign_self,
      with_lock(Folder("probe-datasource-1-Free00")),  // lock free, but its process (init) runs
      Folder("probe-datasource-1-AbC123"),             // no lock, its process runs
      Folder("other-datasource-" + dead + "-AbC123"),  // another plug-in's
      Folder("plugin123456"),                          // the host runner's own style
      Folder("probe-datasource-" + dead + "-AbC12"),   // not our name: five characters
      Folder("probe-datasource-" + dead + "-AbC12!"),  // nor this
      Folder("probe-datasource-x" + dead + "-AbC123"),
      Folder("probe-datasource-99999999999-AbC123"),  // no such pid can exist
  };
  // A lock that is not a plain file cannot be taken: left alone.
  const fs::path odd_lock = Folder("probe-datasource-" + dead + "-OddLk0");
  fs::create_directory_symlink(parent_, odd_lock / "plugin.lock");
  kept.push_back(odd_lock);
  const fs::path file = parent_ / ("probe-datasource-" + dead + "-File00");
  std::ofstream(file) << "not a folder";
  kept.push_back(file);
  const fs::path target = Folder("target");
  const fs::path link = parent_ / ("probe-datasource-" + dead + "-Link00");
  fs::create_directory_symlink(target, link);
  kept.push_back(link);
  kept.push_back(target);
  if (::geteuid() == 0) {
    // Named as ours, owner gone, but another user's folder.
    const fs::path other_user = Folder("probe-datasource-" + dead + "-Other0");
    ASSERT_EQ(::chown(other_user.c_str(), 65534, 65534), 0);
    kept.push_back(other_user);
  }

  std::vector<std::string> removed = RemoveStaleSocketFolders(parent_, "probe-datasource");
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {gone.string(), earlier_self.string(), gone_locked.string(),
                                       gone_short.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const std::string& path : expected) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  // Left as they were: still locked by their owners, lock files in place.
  EXPECT_TRUE(fs::exists(foreign / "plugin.lock"));
  EXPECT_TRUE(fs::exists(foreign_self / "plugin.lock"));

  EXPECT_TRUE(RemoveStaleSocketFolders("/nonexistent/folder", "probe-datasource").empty());
}

TEST_F(SocketFolderTest, PlacedWhereItsSocketPathFitsAndNoOtherUserCanMoveIt) {
  const std::string id = "probe-datasource";
  const std::string long_prefix = SocketFolderPrefix(id);
  const std::string short_prefix = ShortSocketFolderPrefix(id);
  const std::string tail = std::to_string(::getpid()) + "-XXXXXX/plugin.sock";
  // The longest parent under which a socket path with `prefix` still fits.
  const auto longest_parent = [&](const std::string& prefix) {
    return kMaxSocketPath - 1 - prefix.size() - tail.size();
  };
  // A folder under parent_ whose path is `length` bytes long.
  const auto folder_of_length = [&](size_t length) {
    const size_t name = length - parent_.string().size() - 1;
    EXPECT_GT(length, parent_.string().size() + 1) << "the temporary folder's path is too long";
    return Folder(std::string(name, 'a'));
  };
  const fs::path long_fits = folder_of_length(longest_parent(long_prefix));
  const fs::path short_fits = folder_of_length(longest_parent(long_prefix) + 1);
  const fs::path none_fits = folder_of_length(longest_parent(short_prefix) + 1);
  const fs::path shared = Folder("shared");
  fs::permissions(shared, fs::perms::all);
  const fs::path sticky = Folder("sticky");
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  const fs::path group = Folder("group");
  fs::permissions(group, fs::perms::owner_all | fs::perms::group_all);
  const fs::path file = parent_ / "file";
  std::ofstream(file) << "not a folder";
  const std::string refused =
      "refusing to make the plug-in socket folder under " + shared.string() +
      ": other users may write to it and it has no sticky bit, so they could move the folder "
      "away; use a folder of this user's own or set its sticky bit (chmod +t)";
  const std::string too_long =
      none_fits.string() + "/" + long_prefix + tail + " is " +
      std::to_string(none_fits.string().size() + 1 + long_prefix.size() + tail.size()) +
      " bytes long, more than the 107 a Unix socket path may have, and no shorter one under " +
      none_fits.string() + " fits either";

  struct Case {
    fs::path parent;
    fs::path fallback_parent;
    // Where the folder goes, or the error.
    fs::path placed;
    std::string prefix;
    bool fallback;
    std::string error;
  };
  const Case cases[] = {
      {long_fits, sticky, long_fits, long_prefix, false, ""},
      {short_fits, sticky, short_fits, short_prefix, false, ""},
      {none_fits, sticky, sticky, long_prefix, true, ""},
      {none_fits, none_fits, "", "", false, "the plug-in socket path " + too_long},
      {none_fits, shared, "", "", false, refused},
      {shared, sticky, "", "", false, refused},
      {group, sticky, group, long_prefix, false, ""},  // only its group may write, not others
      {sticky.string() + "//", sticky, sticky, long_prefix, false, ""},
      {parent_ / "missing", sticky, "", "", false,
       "could not make a folder for the plug-in socket under " + (parent_ / "missing").string() +
           ": No such file or directory"},
      {file, sticky, "", "", false,
       "could not make a folder for the plug-in socket under " + file.string() +
           ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent.string() + " then " + c.fallback_parent.string());
    Result<SocketPlace> place = PlaceSocketFolder(c.parent, id, c.fallback_parent);
    if (!c.error.empty()) {
      ASSERT_FALSE(place.has_value());
      EXPECT_EQ(place.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(place.has_value()) << place.error().message();
    EXPECT_EQ(place->parent, c.placed.string());
    EXPECT_EQ(place->prefix, c.prefix);
    EXPECT_EQ(place->fallback, c.fallback);
    // And a folder made there holds a socket path that fits.
    auto folder = MakeSocketFolder(*place);
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    EXPECT_LE(folder->SocketPath().size(), kMaxSocketPath);
  }
}

}  // namespace
}  // namespace quelt::platform::plugin
