// Downloading result objects ahead of their parsing. A result read is the download of a few large
// objects and the splitting of their text; done in turn, one core waits while the other works.
// An ObjectStream pulls object bodies, one after the other, into a bounded queue of chunks on a
// worker of a FetchPool, while the reading thread takes the chunks and parses them: the next
// object is already downloading while the current one is parsed.
//
// What stays as it was: objects are pulled in listing order, one body open at a time, and never
// more than one object ahead of the one being parsed nor more than a window of bytes ahead of the
// parser, so memory stays flat whatever the number or size of objects. The first failure (of a
// fetch or of a body) ends the pull, and nothing after it is fetched. A fetch or a read stops as
// the query's context ends, as the storage client's own requests do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/brumo/brumo.h"
#include "common/context.h"
#include "common/metrics.h"
#include "common/result.h"

namespace quelt::client::brumo {

// What the readers of all queries have read: data objects opened and their bytes.
metrics::Counter& ResultObjectsOpened();
metrics::Counter& ResultBytesRead();

// A bounded set of worker threads for downloads ahead of parsing. A worker is started when a task
// finds none idle and stays for the next task; a task that finds every place taken is not run,
// and its reader reads on its own thread as before. Safe for concurrent use.
class FetchPool {
 public:
  explicit FetchPool(size_t workers);
  // Waits for running tasks to end; their owners must have stopped them.
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // The pool of the process's readers. Never destroyed: its idle workers outlive main.
  static FetchPool& Shared();
  // Downloads ahead at once across the process: each holds at most a window of bytes, and more
  // would not make a two-core machine download faster.
  static constexpr size_t kSharedWorkers = 8;

  // Runs `task` on a worker; false, with `task` not run, when every place is taken.
  bool TryRun(std::function<void()> task);

 private:
  void work();

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool ending_ = false;
};

// How far a reader downloads ahead of its parsing.
struct ReadAhead {
  // Bytes held ahead of the parser at most, in chunks of chunkBytes (plus the chunk being filled
  // and the one being parsed).
  size_t windowBytes = size_t{8} << 20;
  size_t chunkBytes = size_t{256} << 10;
  // An object listed with fewer bytes is read on the reader's thread when it is reached, and the
  // object after it is not fetched before that: there is little parsing to hide a download
  // behind, and a query ended early has fetched nothing it did not read.
  int64_t minObjectBytes = int64_t{1} << 20;
  // Where downloads run; nullptr reads every object in turn on the reader's thread.
  FetchPool* pool = &FetchPool::Shared();
};

// The pull of objs[first] (whose body is already open) and the objects after it, for as long as
// each one pulled is at least minObjectBytes long. Made by Start; the reading thread takes the
// objects in order with Open, Read and Leave, and ends the pull with Stop before `brumo` goes.
class ObjectStream {
 public:
  // Starts pulling on a worker of options.pool. nullptr when no worker is free; `body` then stays
  // with the caller.
  static std::shared_ptr<ObjectStream> Start(const Brumo& brumo, std::string bucket,
                                             const std::vector<Content>& objs, size_t first,
                                             std::unique_ptr<storage_sdk::brumo::ReadCloser>& body,
                                             const ReadAhead& options, Context context);

  // Waits for the outcome of fetching objs[index]: true once its body is being pulled, the
  // fetch's failure as Brumo::GetObject gives it, or false when the pull ended before the object
  // (after a smaller object or a failure): the caller then fetches it itself, after Stop.
  Result<bool> Open(size_t index);

  // The next bytes of objs[index], the one last opened: 0 at its end, or the body's failure.
  // Fails with the context's cause once it has ended, without taking anything.
  Result<size_t> Read(size_t index, char* buffer, size_t size);

  // Drops what is left of objs[index] and answers the close of its body, once the pull has passed
  // its end or stopped; nullopt when its body is not closed yet (the pull stopped inside it, or
  // it is the last object, whose body waits for Stop).
  std::optional<Result<void>> Leave(size_t index);

  struct Stopped {
    // The body the pull left open (the last object's, or one it stopped or failed in), and its
    // object's index.
    std::unique_ptr<storage_sdk::brumo::ReadCloser> body;
    size_t index = 0;
    // The close of objs[current] when the pull had already closed it and nobody took that yet.
    std::optional<Result<void>> currentClosed;
  };
  // Ends the pull and waits for the worker to let go of the storage client and of every body.
  Stopped Stop(size_t current);

  ObjectStream(const Brumo& brumo, std::string bucket, const std::vector<Content>& objs,
               size_t first, std::unique_ptr<storage_sdk::brumo::ReadCloser> body,
               const ReadAhead& options, Context context);

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  struct Item {
    enum class Kind { kOpened, kData, kEnd, kGetFailed, kReadFailed };
    Kind kind;
    size_t index;
    Chunk chunk;                         // kData
    std::optional<Result<void>> closed;  // kEnd: the close of the body, when the pull closed it
    std::optional<Error> error;          // kGetFailed, kReadFailed
  };

  void pull();
  // Pulls one body to its end; false when the pull must end (stopped or failed).
  bool pullBody(size_t index, storage_sdk::brumo::ReadCloser& body);
  void push(Item item);
  // A chunk to fill, once the window has room; nullopt when stopped.
  std::optional<Chunk> spareChunk();
  void finish(std::unique_ptr<storage_sdk::brumo::ReadCloser> body, size_t index);
  // Waits (lock held) for an item or the end of the pull.
  void awaitItem(std::unique_lock<std::mutex>& lock);

  const Brumo& brumo_;
  const std::string bucket_;
  const std::vector<Content>& objs_;
  const size_t first_;
  const ReadAhead options_;
  const Context context_;
  // Owned by the worker until it finishes.
  std::unique_ptr<storage_sdk::brumo::ReadCloser> firstBody_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  size_t queuedBytes_ = 0;
  std::vector<Chunk> spares_;
  size_t parsing_;  // the object the reader has opened last
  bool stopping_ = false;
  bool finished_ = false;
  std::unique_ptr<storage_sdk::brumo::ReadCloser> leftOpen_;
  size_t leftOpenIndex_ = 0;

  // The reading thread's chunk in hand.
  Chunk current_;
  size_t currentPos_ = 0;
};

}  // namespace quelt::client::brumo
