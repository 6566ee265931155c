// The gRPC server a data-source plug-in runs for the host: the health service ("plugin" is
// SERVING), Data/QueryData, Diagnostics/CheckHealth and CollectMetrics, Resource/CallResource,
// and the plug-in runner's controller (Shutdown), standard-stream relay and broker. Every other
// method answers UNIMPLEMENTED.
//
// Usage:
//   auto server = PluginServer::Start({.PluginID = "my-datasource", .Factory = factory},
//                                     "unix:/tmp/dir/plugin.sock");
//   if (!server) ...;
//   (*server)->Wait();  // returns after RequestStop() or the host's Shutdown, once stopped
//
// Threads: each call runs on its own server thread and may block for as long as it needs (a
// query polling a remote job for minutes); threads are added on demand up to MaxThreads, far
// above what a busy dashboard needs. A call that arrives when all of them are busy fails at once
// with RESOURCE_EXHAUSTED ("Server Threadpool Exhausted"). Whatever a handler throws becomes
// that call's error; nothing a call does ends the process.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/hostlog/logger.h"
#include "platform/plugin/instance.h"

namespace quelt::platform::plugin {

// Enough for every query the process runs at once (QueryPlaces::kQueryLimit), each in a request
// of its own, as many requests again waiting for their turn, and the long-lived streams. Data
// calls hold no thread while they wait; resource calls (the schema routes) still do.
inline constexpr int kMaxServerThreads = 2048 + 64;
// Threads that data and resource calls never take, so that health checks, metrics and the
// host's streams are answered however many queries are in flight.
inline constexpr int kReservedServerThreads = 64;
// The text of a data or resource call refused because the others already hold every thread
// they may.
inline constexpr const char* kTooManyCalls = "too many requests in flight, try again later";

struct ServerOptions {
  std::string PluginID;
  InstanceFactory Factory;
  // Where the server's own lines go; the host logger on standard error when null.
  std::shared_ptr<hostlog::Logger> Logger;
  // How long a stop waits for calls in flight before cancelling them.
  std::chrono::milliseconds ShutdownGrace{2000};
  // Threads the server may run calls on, its pollers included.
  int MaxThreads = kMaxServerThreads;
  // Data and resource calls in their handlers at once; further ones are refused at once
  // (RESOURCE_EXHAUSTED, kTooManyCalls), leaving the remaining threads to the other calls.
  int MaxDataCalls = kMaxServerThreads - kReservedServerThreads;
};

class PluginServer {
 public:
  // Listens on `address`, a gRPC address: "unix:/path/to/socket" or "127.0.0.1:0" (any free
  // port; see Port()). Fails with a text naming the address when it cannot listen.
  static Result<std::unique_ptr<PluginServer>> Start(ServerOptions options,
                                                     const std::string& address);
  ~PluginServer();

  // The port chosen for a TCP address; 0 for a Unix socket.
  int Port() const;

  // Asks the server to stop; returns at once. Safe from any thread, including a call handler.
  void RequestStop();

  // Blocks until a stop is requested, then stops: long-lived streams are ended, calls in flight
  // get ShutdownGrace to finish and are cancelled after it. Returns false when some call was
  // still running after the grace period (it is left to finish or die with the process).
  bool Wait();

  struct State;

 private:
  explicit PluginServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quelt::platform::plugin
