#include "platform/plugin/socket_folder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

TEST(SocketFolderNameTest, PrefixAndParent) {
  EXPECT_EQ(SocketFolderPrefix("quelt-datasource"), "quelt-datasource-");
  EXPECT_EQ(SocketFolderPrefix("a/b c*.d_e"), "a_b_c_.d_e-");
  EXPECT_EQ(SocketFolderPrefix(""), "plugin-");
  EXPECT_EQ(SocketParent("/run/host"), "/run/host");
}

TEST_F(SocketFolderTest, MadeWithOurPidAndForOurUserOnly) {
  auto folder = MakeSocketFolder(parent_, "probe-datasource");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  const std::string name = fs::path(*folder).filename();
  const std::string start = "probe-datasource-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(name.starts_with(start)) << name;
  EXPECT_EQ(name.size(), start.size() + 6) << name;
  EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);

  auto missing = MakeSocketFolder("/nonexistent/folder", "probe-datasource");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not make a folder for the plug-in socket under /nonexistent/folder: No such "
            "file or directory");
}

TEST_F(SocketFolderTest, RemovesOnlyOurFoldersWhoseProcessIsGone) {
  const std::string dead = std::to_string(DeadPid());
  const std::string self = std::to_string(::getpid());
  const fs::path gone = Folder("probe-datasource-" + dead + "-AbC123");
  std::ofstream(gone / "plugin.sock") << "left behind";
  fs::create_directory(gone / "inner");
  // Left by an earlier process that had our pid: this one has made no folder yet.
  const fs::path earlier_self = Folder("probe-datasource-" + self + "-XyZ789");

  std::vector<fs::path> kept = {
      Folder("probe-datasource-1-AbC123"),             // its process (init) runs
      Folder("other-datasource-" + dead + "-AbC123"),  // another plug-in's
      Folder("plugin123456"),                          // the host runner's own style
      Folder("probe-datasource-" + dead + "-AbC12"),   // not our name: five characters
      Folder("probe-datasource-" + dead + "-AbC12!"),  // nor this
      Folder("probe-datasource-x" + dead + "-AbC123"),
      Folder("probe-datasource-99999999999-AbC123"),  // no such pid can exist
  };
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
    const fs::path foreign = Folder("probe-datasource-" + dead + "-Other0");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  std::vector<std::string> removed = RemoveStaleSocketFolders(parent_, "probe-datasource");
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {gone.string(), earlier_self.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(earlier_self));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;

  EXPECT_TRUE(RemoveStaleSocketFolders("/nonexistent/folder", "probe-datasource").empty());
}

}  // namespace
}  // namespace quelt::platform::plugin
