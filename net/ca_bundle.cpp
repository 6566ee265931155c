/*
 * Searches a host for its certificate bundle by file type alone: contents are not read, so the
 * first regular file ends the search.
 */
#include "net/ca_bundle.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace quelt::net {

Result<std::string> FindCaBundle(std::span<const std::string_view> candidates) {
  for (const std::string_view candidate : candidates) {
    struct stat info {};
    // stat needs a terminated string, which a string_view does not promise.
    const std::string path(candidate);
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return Fail(fmt::format(
      "no trusted certificate authorities: none of {} exists; name a bundle in SSL_CERT_FILE or a "
      "folder of hashed certificates in SSL_CERT_DIR",
      fmt::join(candidates, ", ")));
}

}  // namespace quelt::net
