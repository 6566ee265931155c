#include "net/trust_store.h"

#include <sys/stat.h>

#include <map>
#include <memory>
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

// One parse of a location, with the sessions its store verified and the locks libcurl takes
// around them.
struct Cached {
  FileState state;
  Trust trust{};
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

CURLSH* NewSessionShare(std::mutex* locks) {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(locks));
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<std::mutex*>(user)[data].lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<std::mutex*>(user)[data].unlock();
      });
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

}  // namespace

const Trust* TrustFor(const std::string& file, const std::string& dir) {
  // Never destroyed: a handle cleaned up during exit still takes its share's locks.
  static auto& mutex = *new std::mutex;
  static auto& current =
      *new std::map<std::pair<std::string, std::string>, std::unique_ptr<Cached>>;
  // A parse that a newer file replaced may still be in a connection being set up: kept.
  static auto& replaced = *new std::vector<std::unique_ptr<Cached>>;

  const FileState state = StateOf(file);
  std::lock_guard lock(mutex);
  std::unique_ptr<Cached>& slot = current[{file, dir}];
  if (slot != nullptr && slot->state == state) return &slot->trust;
  X509_STORE* store = Parse(file, dir);
  if (store == nullptr) return nullptr;
  auto made = std::make_unique<Cached>();
  made->state = state;
  made->trust = {store, NewSessionShare(made->locks)};
  if (slot != nullptr) replaced.push_back(std::move(slot));
  slot = std::move(made);
  return &slot->trust;
}

}  // namespace quelt::net
