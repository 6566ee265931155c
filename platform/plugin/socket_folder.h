// The private folder that holds the plug-in's Unix socket. It is made with mode 0700, so only
// our user may reach the socket, and named "<prefix><pid>-XXXXXX" after the plug-in and the
// process that owns it. The process keeps a lock (flock) on the file kLockName inside for as
// long as it runs, and the folder only ever appears under that name with its lock already held:
// a later start removes a folder only when it can take that lock itself, which no pid check can
// promise (a plug-in in another PID namespace sharing the parent has pids of its own). Folders
// made before there was a lock file are judged by their pid alone, as they always were.
//
// Usage, at start:
//   Result<SocketPlace> place = PlaceSocketFolder(SocketParent(configured), id);
//   for (const std::string& gone : RemoveStaleSocketFolders(place->parent, id)) ...;
//   Result<SocketFolder> folder = MakeSocketFolder(*place);  // removed when it is destroyed
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quelt::platform::plugin {

// The longest path a Unix socket address holds: sun_path's 108 bytes, less the final NUL.
inline constexpr size_t kMaxSocketPath = 107;
inline constexpr std::string_view kSocketName = "plugin.sock";
inline constexpr std::string_view kLockName = "plugin.lock";
// Where the folder goes when a path under the configured parent would not fit.
inline constexpr std::string_view kFallbackSocketParent = "/tmp";

// Where socket folders go: `configured` (the host's PLUGIN_UNIX_SOCKET_DIR) when set and not
// empty, otherwise TMPDIR, otherwise /tmp.
std::string SocketParent(const char* configured);

// "<plug-in id>-", with each character outside letters, digits, '.', '_' and '-' replaced by
// '_'; "plugin-" for an empty id.
std::string SocketFolderPrefix(std::string_view plugin_id);
// "p<8 hex digits>-", a hash of the plug-in id: the name used when the long one does not fit.
std::string ShortSocketFolderPrefix(std::string_view plugin_id);

struct SocketPlace {
  std::string parent;
  std::string prefix;     // the folder name's start, one of the two above
  bool fallback = false;  // parent is kFallbackSocketParent, not the one asked for
};

// Where this process's folder goes so that its socket path fits in kMaxSocketPath: under
// `parent` with the long name, then the short one; failing both, under `fallback` likewise.
// Fails with a text naming the path that did not fit, and refuses a parent that other users
// may write to without the sticky bit, naming it: there they could move our folder away, or
// swap one of theirs in under its name while we remove it.
Result<SocketPlace> PlaceSocketFolder(
    const std::string& parent, std::string_view plugin_id,
    const std::string& fallback = std::string(kFallbackSocketParent));

// A folder made by MakeSocketFolder. Its lock is held while the object lives; destroying it
// removes the folder, still holding the lock, and then lets the lock go.
class SocketFolder {
 public:
  SocketFolder(SocketFolder&& other) noexcept;
  SocketFolder& operator=(SocketFolder&& other) noexcept;
  ~SocketFolder();

  const std::string& Path() const { return path_; }
  std::string SocketPath() const;

 private:
  friend Result<SocketFolder> MakeSocketFolder(const SocketPlace& place);
  SocketFolder(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}
  void Remove();

  std::string path_;
  int lock_ = -1;
};

// Makes "<prefix><our pid>-XXXXXX" under the place's parent with its lock held. Fails with a
// text naming the parent when the folder cannot be made.
Result<SocketFolder> MakeSocketFolder(const SocketPlace& place);

// Removes each folder under `parent` named "<prefix><pid>-XXXXXX" (either prefix) that belongs
// to our user, whose lock it can take at once (or that has no lock file), and whose process no
// longer runs; a folder named after this very process is left from an earlier one that had the
// same pid, as this process has not made its own yet. Each is removed while its lock is held.
// Returns the paths removed. Whatever cannot be read or locked is left alone: this is tidying,
// never a failure.
std::vector<std::string> RemoveStaleSocketFolders(const std::string& parent,
                                                  std::string_view plugin_id);

}  // namespace quelt::platform::plugin
