#include "platform/plugin/socket_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quelt::platform::plugin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUniqueTail = "XXXXXX";

// Closes its descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

std::string Join(const std::string& parent, std::string_view name) {
  return parent.ends_with('/') ? fmt::format("{}{}", parent, name)
                               : fmt::format("{}/{}", parent, name);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string CannotMake(const std::string& parent, int error) {
  return fmt::format("could not make a folder for the plug-in socket under {}: {}", parent,
                     std::strerror(error));
}

Result<void> CheckParent(const std::string& parent) {
  struct stat info;
  if (::stat(parent.c_str(), &info) != 0) return Fail(CannotMake(parent, errno));
  if (!S_ISDIR(info.st_mode)) return Fail(CannotMake(parent, ENOTDIR));
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return Fail(fmt::format(
        "refusing to make the plug-in socket folder under {}: other users may write to it and it "
        "has no sticky bit, so they could move the folder away; use a folder of this user's own "
        "or set its sticky bit (chmod +t)",
        parent));
  }
  return Ok();
}

// With the lock taken first, the folder cannot come into use while it is judged and removed:
// its maker would have had to hold the lock before the folder got its name.
bool RemoveIfStale(const fs::path& path, pid_t owner, pid_t self) {
  // O_NOFOLLOW: a link by that name is not our folder, whatever it points to.
  const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    return false;
  }
  const Descriptor lock(::openat(folder.get(), std::string(kLockName).c_str(),
                                 O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (lock.get() < 0 && errno != ENOENT) return false;
  // Held: its process runs, whatever its pid says here (it may be in another PID namespace).
  if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (owner != self && Runs(owner)) return false;
  // Still the folder we opened, not another moved in under its name since.
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
    return false;
  }
  std::error_code failed;
  fs::remove_all(path, failed);
  return !failed;
}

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

std::string ShortSocketFolderPrefix(std::string_view plugin_id) {
  // FNV-1a: stable across builds and machines, so every version finds the same name.
  uint32_t hash = 2166136261u;
  for (char c : plugin_id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return fmt::format("p{:08x}-", hash);
}

Result<SocketPlace> PlaceSocketFolder(const std::string& parent, std::string_view plugin_id,
                                      const std::string& fallback) {
  const std::string folder_name_tail = fmt::format("{}-{}", ::getpid(), kUniqueTail);
  std::string first_path;
  for (const bool is_fallback : {false, true}) {
    const std::string candidate = WithoutTrailingSlashes(is_fallback ? fallback : parent);
    for (const std::string& prefix :
         {SocketFolderPrefix(plugin_id), ShortSocketFolderPrefix(plugin_id)}) {
      const std::string path =
          Join(Join(candidate, prefix + folder_name_tail), std::string(kSocketName));
      if (first_path.empty()) first_path = path;
      if (path.size() > kMaxSocketPath) continue;
      if (Result<void> usable = CheckParent(candidate); !usable) return Fail(usable.error());
      return SocketPlace{.parent = candidate, .prefix = prefix, .fallback = is_fallback};
    }
  }
  return Fail(fmt::format(
      "the plug-in socket path {} is {} bytes long, more than the {} a Unix socket path may "
      "have, and no shorter one under {} fits either",
      first_path, first_path.size(), kMaxSocketPath, fallback));
}

SocketFolder::SocketFolder(SocketFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {}

SocketFolder& SocketFolder::operator=(SocketFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

SocketFolder::~SocketFolder() { Remove(); }

std::string SocketFolder::SocketPath() const { return Join(path_, kSocketName); }

void SocketFolder::Remove() {
  if (lock_ < 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  ::close(std::exchange(lock_, -1));
}

Result<SocketFolder> MakeSocketFolder(const SocketPlace& place) {
  // Made under a name no start looks at, locked, and only then given its own name: a folder so
  // named never lacks its lock file, which would leave it to the pid check alone.
  // mkdtemp makes the folder with mode 0700: only this user may reach the socket inside.
  std::string staging =
      Join(place.parent, fmt::format(".{}{}-{}", place.prefix, ::getpid(), kUniqueTail));
  if (::mkdtemp(staging.data()) == nullptr) return Fail(CannotMake(place.parent, errno));
  auto abandon = [&](int error) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Fail(CannotMake(place.parent, error));
  };
  // Close-on-exec: the lock is this process's alone, never a child's after it runs another
  // program.
  Descriptor lock(::open(Join(staging, kLockName).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return abandon(errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return abandon(errno);
  const std::string path = Join(place.parent, fs::path(staging).filename().string().substr(1));
  if (::rename(staging.c_str(), path.c_str()) != 0) return abandon(errno);
  return SocketFolder(path, lock.release());
}

std::vector<std::string> RemoveStaleSocketFolders(const std::string& parent,
                                                  std::string_view plugin_id) {
  const std::string prefixes[] = {SocketFolderPrefix(plugin_id),
                                  ShortSocketFolderPrefix(plugin_id)};
  const pid_t self = ::getpid();
  // Collected first: removing entries while the folder is being read may skip others.
  std::vector<std::pair<fs::path, pid_t>> named_ours;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    for (const std::string& prefix : prefixes) {
      if (std::optional<pid_t> owner = OwnerOf(it->path().filename().native(), prefix)) {
        named_ours.emplace_back(it->path(), *owner);
        break;
      }
    }
  }
  std::vector<std::string> removed;
  for (const auto& [path, owner] : named_ours) {
    if (RemoveIfStale(path, owner, self)) removed.push_back(path.string());
  }
  return removed;
}

}  // namespace quelt::platform::plugin
