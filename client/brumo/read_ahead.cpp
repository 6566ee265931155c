/*
 * Downloads result objects on a pool thread while the caller parses them. Start hands the open
 * body to a worker, whose pull queues data, end, open and failure items, each tagged with its
 * object's index. For each object the parsing thread calls Open, then Read until it answers 0,
 * then Leave; Stop ends the pull and takes over a body left open. One mutex guards the queue, and
 * one condition variable wakes both sides. The byte window holds the download back when parsing is
 * slower.
 */
#include "client/brumo/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/metrics.h"

namespace quelt::client::brumo {

// A pool of 0 workers is raised to 1.
FetchPool::FetchPool(size_t workers) : limit_(std::max<size_t>(workers, 1)) {}

FetchPool::~FetchPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  // Tasks already queued still run: a worker leaves only when the queue is empty.
  for (auto& thread : threads_) thread.join();
}

FetchPool& FetchPool::Shared() {
  // Never deleted, so the end of the process does not wait for downloads in its workers.
  static FetchPool* const pool = new FetchPool(kSharedWorkers);
  return *pool;
}

bool FetchPool::TryRun(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ending_) return false;
  // A queued task already claims one idle worker. With 2 idle and 1 queued there is one to spare;
  // with 1 idle and 1 queued there is none, and a new thread is needed.
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  // With all workers taken the task is refused, not queued, so the caller can do the work itself
  // without waiting.
  if (threads_.size() >= limit_) return false;
  try {
    // Started before the task is queued, so a failed start leaves nothing to undo. The new worker
    // cannot look at the queue until this call releases the mutex.
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    return false;
  }
  tasks_.push_back(std::move(task));
  return true;
}

void FetchPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Drops what the task holds, possibly the last reference to a stream, while the mutex is free.
    task = nullptr;
    lock.lock();
  }
}

metrics::Counter& ResultObjectsOpened() {
  static metrics::Counter& counter = metrics::Registry::Default().NewCounter(
      "quelt_result_objects_total", "Result objects opened for reading");
  return counter;
}

metrics::Counter& ResultBytesRead() {
  static metrics::Counter& counter = metrics::Registry::Default().NewCounter(
      "quelt_result_bytes_total", "Bytes of result objects read");
  return counter;
}

namespace {
// Listed from the start, before any result is read.
[[maybe_unused]] const metrics::Counter& kObjectsListed = ResultObjectsOpened();
[[maybe_unused]] const metrics::Counter& kBytesListed = ResultBytesRead();
}  // namespace

ObjectStream::ObjectStream(const Brumo& brumo, std::string bucket, const std::vector<Content>& objs,
                           size_t first, std::unique_ptr<storage_sdk::brumo::ReadCloser> body,
                           const ReadAhead& options, Context context)
    : brumo_(brumo),
      bucket_(std::move(bucket)),
      objs_(objs),
      first_(first),
      options_(options),
      context_(std::move(context)),
      firstBody_(std::move(body)),
      parsing_(first) {}

std::shared_ptr<ObjectStream> ObjectStream::Start(
    const Brumo& brumo, std::string bucket, const std::vector<Content>& objs, size_t first,
    std::unique_ptr<storage_sdk::brumo::ReadCloser>& body, const ReadAhead& options,
    Context context) {
  if (options.pool == nullptr) return nullptr;
  auto stream = std::make_shared<ObjectStream>(brumo, std::move(bucket), objs, first,
                                               std::move(body), options, std::move(context));
  // The task shares ownership, so the stream lives until the pull has returned, even if the reader
  // lets go first.
  if (!options.pool->TryRun([stream] { stream->pull(); })) {
    // A refused task never ran, so the body is still here and goes back to the caller, who reads
    // it directly.
    body = std::move(stream->firstBody_);
    return nullptr;
  }
  return stream;
}

void ObjectStream::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (item.kind == Item::Kind::kData) queuedBytes_ += item.chunk.size;
    items_.push_back(std::move(item));
  }
  // Wakes everyone, because the two sides wait on the same variable for different conditions.
  changed_.notify_all();
}

std::optional<ObjectStream::Chunk> ObjectStream::spareChunk() {
  std::unique_lock lock(mutex_);
  // The window is checked before a chunk is filled, so the queue can exceed it by less than one
  // chunk: with a window of 8 and chunks of 4, 7 queued bytes can become 11.
  changed_.wait(lock, [this] { return stopping_ || queuedBytes_ < options_.windowBytes; });
  if (stopping_) return std::nullopt;
  if (!spares_.empty()) {
    Chunk chunk = std::move(spares_.back());
    spares_.pop_back();
    chunk.size = 0;
    return chunk;
  }
  // Allocates without the mutex, so the parsing thread is not held up.
  lock.unlock();
  return Chunk{std::make_unique_for_overwrite<char[]>(options_.chunkBytes), 0};
}

// Answers true only at the body's end. On false, after a stop or a failure, the body is still open
// and the pull must hand it to finish.
bool ObjectStream::pullBody(size_t index, storage_sdk::brumo::ReadCloser& body) {
  while (true) {
    auto chunk = spareChunk();
    if (!chunk) return false;
    bool atEnd = false;
    while (chunk->size < options_.chunkBytes) {
      auto n = body.Read(chunk->bytes.get() + chunk->size, options_.chunkBytes - chunk->size);
      if (!n) {
        // Bytes that came before the failure are queued ahead of it, so the records they complete
        // are still handed out.
        if (chunk->size > 0) push({Item::Kind::kData, index, std::move(*chunk), {}, {}});
        push({Item::Kind::kReadFailed, index, {}, {}, std::move(n.error())});
        return false;
      }
      if (*n == 0) {
        atEnd = true;
        break;
      }
      ResultBytesRead().Inc(*n);
      chunk->size += *n;
    }
    if (chunk->size > 0) push({Item::Kind::kData, index, std::move(*chunk), {}, {}});
    if (atEnd) return true;
  }
}

// Must be the pull's last step: Stop waits for finished_ and then takes the body stored here.
void ObjectStream::finish(std::unique_ptr<storage_sdk::brumo::ReadCloser> body, size_t index) {
  {
    std::lock_guard lock(mutex_);
    leftOpen_ = std::move(body);
    leftOpenIndex_ = index;
    finished_ = true;
  }
  changed_.notify_all();
}

void ObjectStream::pull() {
  std::unique_ptr<storage_sdk::brumo::ReadCloser> body = std::move(firstBody_);
  size_t index = first_;
  while (true) {
    if (!pullBody(index, *body)) return finish(std::move(body), index);
    // The last body stays open until the reader closes; any other is given back before the next
    // request, so that one connection serves the whole read.
    const bool last = index + 1 >= objs_.size();
    if (last) {
      push({Item::Kind::kEnd, index, {}, std::nullopt, {}});
      return finish(std::move(body), index);
    }
    auto closed = body->Close();
    body.reset();
    push({Item::Kind::kEnd, index, {}, std::move(closed), {}});
    // The size of the object just ended decides whether to go on. After a small one the pull ends,
    // and Open answers false for the next.
    if (objs_[index].Size < options_.minObjectBytes) return finish(nullptr, index);
    {
      // One object ahead at most: the next is fetched once this one is being parsed.
      std::unique_lock lock(mutex_);
      // After downloading object 3 the pull waits here until Open(3) has been called, and only
      // then requests object 4.
      changed_.wait(lock, [&] { return stopping_ || parsing_ >= index; });
      if (stopping_) {
        lock.unlock();
        return finish(nullptr, index);
      }
    }
    ++index;
    if (auto ended = context_.Err()) {
      // The index has already moved on, so the failure belongs to the object that was not fetched
      // and appears when that one is opened.
      push({Item::Kind::kGetFailed, index, {}, {}, Error("get brumo obj error:" + *ended)});
      return finish(nullptr, index);
    }
    auto object = brumo_.GetObject(bucket_, objs_[index].Key);
    if (!object) {
      push({Item::Kind::kGetFailed, index, {}, {}, std::move(object.error())});
      return finish(nullptr, index);
    }
    ResultObjectsOpened().Inc();
    body = std::move(object->Body);
    push({Item::Kind::kOpened, index, {}, {}, {}});
  }
}

// Needs the mutex held. The queue can still be empty afterwards, when the pull has finished, so
// callers check for that.
void ObjectStream::awaitItem(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !items_.empty() || finished_; });
}

Result<bool> ObjectStream::Open(size_t index) {
  std::unique_lock lock(mutex_);
  // Also releases a pull that waits for this object's parsing to begin.
  parsing_ = index;
  changed_.notify_all();
  awaitItem(lock);
  // What is left of earlier objects was dropped by Leave; anything else ends the pull before
  // this object.
  if (items_.empty() || items_.front().index != index) return false;
  Item& item = items_.front();
  // The item stays in the queue, so opening again fails with the same text.
  if (item.kind == Item::Kind::kGetFailed) return Fail(*item.error);
  if (item.kind == Item::Kind::kOpened) items_.pop_front();
  return true;
}

Result<size_t> ObjectStream::Read(size_t index, char* buffer, size_t size) {
  if (auto ended = context_.Err()) return Fail(*ended);
  // The current chunk belongs to the parsing thread, so copying from it needs no lock; the mutex
  // is taken only to exchange an empty chunk for the next.
  if (currentPos_ >= current_.size) {
    std::unique_lock lock(mutex_);
    if (current_.bytes) {
      spares_.push_back(std::move(current_));
      current_ = {};
    }
    currentPos_ = 0;
    awaitItem(lock);
    if (items_.empty() || items_.front().index != index) return size_t{0};
    Item& item = items_.front();
    if (item.kind == Item::Kind::kReadFailed) return Fail(*item.error);
    // The end item is left in place for Leave, which takes the close result from it.
    if (item.kind != Item::Kind::kData) return size_t{0};
    current_ = std::move(item.chunk);
    queuedBytes_ -= current_.size;
    items_.pop_front();
    lock.unlock();
    changed_.notify_all();
  }
  const size_t n = std::min(size, current_.size - currentPos_);
  std::memcpy(buffer, current_.bytes.get() + currentPos_, n);
  currentPos_ += n;
  return n;
}

// Drops what is left of the object, waiting for the pull to pass its end, and answers the result
// of the close made there.
std::optional<Result<void>> ObjectStream::Leave(size_t index) {
  std::unique_lock lock(mutex_);
  if (current_.bytes) spares_.push_back(std::move(current_));
  current_ = {};
  currentPos_ = 0;
  while (true) {
    awaitItem(lock);
    // A failed body, or a pull that ended inside this object, leaves nothing to take: its body
    // waits for Stop.
    if (items_.empty() || items_.front().index != index ||
        items_.front().kind == Item::Kind::kReadFailed ||
        items_.front().kind == Item::Kind::kGetFailed) {
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.kind == Item::Kind::kData) {
      queuedBytes_ -= item.chunk.size;
      spares_.push_back(std::move(item.chunk));
    }
    // The bytes dropped make room in the window; without this wake-up a pull waiting for room
    // would never reach the end item.
    changed_.notify_all();
    if (item.kind == Item::Kind::kEnd) return std::move(item.closed);
  }
}

ObjectStream::Stopped ObjectStream::Stop(size_t current) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // A request or chunk in progress is completed first, since the pull looks at stopping_ only
  // between them.
  changed_.wait(lock, [this] { return finished_; });
  Stopped stopped{std::move(leftOpen_), leftOpenIndex_, std::nullopt};
  // The pull may have closed the current body before the parser reached its end; that result is
  // then still in the queue.
  for (auto& item : items_) {
    if (item.index == current && item.kind == Item::Kind::kEnd) stopped.currentClosed = item.closed;
  }
  items_.clear();
  spares_.clear();
  queuedBytes_ = 0;
  return stopped;
}

}  // namespace quelt::client::brumo
