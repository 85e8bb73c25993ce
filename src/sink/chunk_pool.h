#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sink/chunk_codec.h"

/// One chunk to encode: its values, gathered and padded by the main thread,
/// and what the encoding gave. Pure computation: a worker touches nothing else.
struct chunk_job {
  std::vector<std::byte> raw;
  std::size_t element_size = 1;
  std::vector<std::byte> encoded;
  bool out_of_memory = false;  // the encoding could not allocate
  bool done = false;           // set by the worker, under the pool's lock
};

/// Worker threads that encode chunks at one deflate level. The queue holds at
/// most `capacity` jobs; the caller keeps each job alive until `wait` has
/// seen it done. The destructor stops the workers and joins them.
class chunk_pool {
 public:
  chunk_pool(int threads, int level, std::size_t capacity);
  chunk_pool(const chunk_pool&) = delete;
  chunk_pool& operator=(const chunk_pool&) = delete;
  ~chunk_pool();

  /// Every worker started (a thread that could not start leaves this false).
  bool started() const { return all_started; }

  /// Queues `job`; waits while the queue is full.
  void submit(chunk_job& job);

  /// Waits until `job` is encoded.
  void wait(const chunk_job& job);

 private:
  void work();

  int level;
  std::size_t capacity;
  bool all_started = false;
  std::mutex lock;
  std::condition_variable has_work;
  std::condition_variable has_room;
  std::condition_variable finished;
  std::deque<chunk_job*> queue;
  bool stopping = false;
  std::vector<std::jthread> workers;  // last: joined before the rest goes
};
