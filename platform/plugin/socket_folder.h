// The private folder that holds the plug-in's Unix socket. It is made with mode 0700, so only
// our user may reach the socket, and named "<plug-in id>-<pid>-XXXXXX" after the plug-in and
// the process that owns it: a later start tells its own folders from anyone else's by the name
// and the folder's owner, and whether the process that made one still runs by the pid.
//
// Usage, at start and before making this process's folder:
//   for (const std::string& gone : RemoveStaleSocketFolders(parent, id)) ...;
//   Result<std::string> folder = MakeSocketFolder(parent, id);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quelt::platform::plugin {

// Where socket folders go: `configured` (the host's PLUGIN_UNIX_SOCKET_DIR) when set and not
// empty, otherwise TMPDIR, otherwise /tmp.
std::string SocketParent(const char* configured);

// "<plug-in id>-", with each character outside letters, digits, '.', '_' and '-' replaced by
// '_'; "plugin-" for an empty id.
std::string SocketFolderPrefix(std::string_view plugin_id);

// Makes a new folder "<prefix><our pid>-XXXXXX" under `parent` and returns its path. Fails with
// a text naming `parent` when the folder cannot be made.
Result<std::string> MakeSocketFolder(const std::string& parent, std::string_view plugin_id);

// Removes each folder under `parent` that is named "<prefix><pid>-XXXXXX", belongs to our user
// and whose process no longer runs; a folder named after this very process is left from an
// earlier one that had the same pid, as this process has not made its own yet. Returns the paths
// removed. Whatever cannot be read or removed is left alone: this is tidying, never a failure.
std::vector<std::string> RemoveStaleSocketFolders(const std::string& parent,
                                                  std::string_view plugin_id);

}  // namespace quelt::platform::plugin
