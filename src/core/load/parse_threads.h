#pragma once

// The threads of a load: one reader thread queues the files, parse threads take them (see
// runLoad).

#include <sched.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "load/file_parsing.h"
#include "load/load_log.h"
#include "load/vector_store_loader.h"
#include "load/work_queue.h"
#include "platform/system_calls.h"
#include "simdjson.h"
#include "store/index_batch.h"

namespace loading {

// Starts a thread, turning a refused start (std::system_error, or no memory for the thread's
// state) into false.
template <class Fn>
bool startThread(std::thread& thread, Fn&& fn) noexcept {
  try {
    thread = std::thread(std::forward<Fn>(fn));
  } catch (...) {
    return false;
  }
  return true;
}

// (a mapped file's padded copy, or a streamed file's bytes as read) and its batch of
// keyword-index updates.
struct ParseContext {
  simdjson::ondemand::parser parser{VectorStoreLoader::MAX_FILE_CAPACITY};
  PaddedBuffer buffer;
  IndexBatch batch;
};

// One taken item: processed and counted as done, or, once the load is cancelled, dropped.
template <class Item, class Process>
void takeItem(LoadLog& log, std::unique_ptr<Item>& item, ParseContext& context, const LoadOptions& options,
              Process& process) noexcept {
  if (!cancelRequested(log)) {
    process(*item, context);
    countFileDone(log);
    if (options.afterFileDone) options.afterFileDone();
  }
  item.reset();
}

// One parse thread: take items until the queue is empty after the reader has finished. The
// done flag is read before the queue is tested, so no item pushed before the flag was set is
// left behind.
template <class Item, class Process>
void parseLoop(LoadLog& log, WorkQueue<Item>& queue, std::atomic<bool>& done, const LoadOptions& options,
               Process& process) noexcept {
  ParseContext context;
  std::unique_ptr<Item> item;
  for (;;) {
    const bool finished = done.load();
    if (queue.tryPop(item)) {
      takeItem(log, item, context, options, process);
      continue;
    }
    if (finished) return;
    sched_yield();
  }
}

// A load allocates and frees hundreds of megabytes (file contents, padded copies, parser
// buffers) on many threads; the C library keeps much of it in its per-thread pools. Handing it
// back to the system at the end of the load keeps the process's resident memory close to what
// the store holds.
inline void releaseFreedMemory() noexcept { platform::release_free_heap(); }

inline unsigned parseThreadsWanted(const LoadOptions& options) noexcept {
  return options.parseThreads != 0 ? options.parseThreads
                                   : VectorStoreLoader::parseThreadCount(platform::processor_count());
}

// The thread structure shared by the loaders: one reader thread running read(queue, done,
// afterPush) and parse threads running process(item, context) on every item. A thread that
// cannot be started is made up for on the calling thread: without a reader the calling thread
// reads; without any parse thread it parses; with neither it reads and parses each file in turn.
// Every thread it starts writes its lines to log, as the calling thread does.
template <class Item, class Read, class Process>
void runLoad(LoadLog& log, const LoadOptions& options, Read&& read, Process&& process) {
  WorkQueue<Item> queue(options.firstTicket);
  std::atomic<bool> done{false};
  auto nothing = [] {};

  std::thread reader;
  const bool readerStarted =
      !options.refuseReaderThread && startThread(reader, [&] { read(queue, done, nothing); });

  const unsigned wanted = parseThreadsWanted(options);
  std::vector<std::thread> parsers;
  try {
    parsers.reserve(wanted);
  } catch (...) {
    // No room for the thread list: the calling thread parses instead.
  }
  const size_t allowed = options.parseThreadStartLimit < 0 ? wanted : static_cast<size_t>(options.parseThreadStartLimit);
  for (unsigned i = 0; i < wanted && parsers.size() < parsers.capacity(); ++i) {
    std::thread thread;
    if (i >= allowed || !startThread(thread, [&] { parseLoop(log, queue, done, options, process); })) {
      break;
    }
    parsers.push_back(std::move(thread));  // within the reserved capacity: cannot throw
  }

  if (!readerStarted && !parsers.empty()) {
    read(queue, done, nothing);
  } else if (!readerStarted) {
    ParseContext context;
    std::unique_ptr<Item> item;
    auto drain = [&] {
      while (queue.tryPop(item)) takeItem(log, item, context, options, process);
    };
    read(queue, done, drain);
  } else if (parsers.empty()) {
    parseLoop(log, queue, done, options, process);
  }

  if (readerStarted) reader.join();
  for (std::thread& thread : parsers) thread.join();
  releaseFreedMemory();
}

}  // namespace loading
