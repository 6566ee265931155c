#include "platform/plugin/socket_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace quelt::platform::plugin {

namespace {

constexpr std::string_view kUniqueTail = "XXXXXX";

// The pid in "<prefix><pid>-XXXXXX", or nothing when `name` is not named so.
std::optional<pid_t> OwnerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != kUniqueTail.size()) {
    return std::nullopt;
  }
  for (char c : name.substr(dash + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const std::string_view digits = name.substr(0, dash);
  long long pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 0 ||
      pid > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// A process we may not signal still runs; only "no such process" means it is gone.
bool Runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string SocketParent(const char* configured) {
  if (configured != nullptr && *configured != '\0') return configured;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string SocketFolderPrefix(std::string_view plugin_id) {
  if (plugin_id.empty()) return "plugin-";
  std::string prefix;
  for (char c : plugin_id) {
    const bool plain =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    prefix += plain ? c : '_';
  }
  return prefix + '-';
}

Result<std::string> MakeSocketFolder(const std::string& parent, std::string_view plugin_id) {
  std::string pattern =
      fmt::format("{}/{}{}-{}", parent, SocketFolderPrefix(plugin_id), ::getpid(), kUniqueTail);
  // mkdtemp makes the folder with mode 0700: only this user may reach the socket inside.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(fmt::format("could not make a folder for the plug-in socket under {}: {}", parent,
                            std::strerror(errno)));
  }
  return pattern;
}

std::vector<std::string> RemoveStaleSocketFolders(const std::string& parent,
                                                  std::string_view plugin_id) {
  const std::string prefix = SocketFolderPrefix(plugin_id);
  const pid_t self = ::getpid();
  // Collected first: removing entries while the folder is being read may skip others.
  std::vector<std::filesystem::path> stale;
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end;
       it.increment(error)) {
    const std::optional<pid_t> owner = OwnerOf(it->path().filename().native(), prefix);
    if (owner && (*owner == self || !Runs(*owner))) stale.push_back(it->path());
  }
  std::vector<std::string> removed;
  for (const std::filesystem::path& path : stale) {
    // lstat: a link by that name is not our folder, whatever it points to.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code failed;
    std::filesystem::remove_all(path, failed);
    if (!failed) removed.push_back(path.string());
  }
  return removed;
}

}  // namespace quelt::platform::plugin
