#include "net/trust_store.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quelt::net {

namespace {

// What we know of a bundle file without reading it.
struct FileState {
  bool exists = false;
  timespec modified{};
  off_t size = 0;
  ino_t inode = 0;

  bool operator==(const FileState& other) const {
    return exists == other.exists && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && size == other.size && inode == other.inode;
  }
};

FileState StateOf(const std::string& file) {
  struct stat info {};
  if (file.empty() || stat(file.c_str(), &info) != 0) return {};
  return {true, info.st_mtim, info.st_size, info.st_ino};
}

X509_STORE* Parse(const std::string& file, const std::string& dir) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = true;
  if (!file.empty()) ok = X509_STORE_load_file(store, file.c_str()) == 1;
  if (ok && !dir.empty()) ok = X509_STORE_load_path(store, dir.c_str()) == 1;
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  // As libcurl sets on the store it would have made.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

struct Cached {
  FileState state;
  X509_STORE* store;
};

}  // namespace

X509_STORE* TrustStoreFor(const std::string& file, const std::string& dir) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Cached> stores;
  // A store that a newer file replaced may still be in a connection being set up: kept.
  static std::vector<X509_STORE*> replaced;

  const FileState state = StateOf(file);
  std::lock_guard lock(mutex);
  auto [it, added] = stores.try_emplace({file, dir}, Cached{state, nullptr});
  if (!added && it->second.store != nullptr && it->second.state == state) return it->second.store;
  X509_STORE* store = Parse(file, dir);
  if (store == nullptr) return nullptr;
  if (it->second.store != nullptr) replaced.push_back(it->second.store);
  it->second = {state, store};
  return store;
}

}  // namespace quelt::net
