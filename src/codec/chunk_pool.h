#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/chunk_codec.h"

/// One chunk to encode or decode. Pure computation: a worker touches nothing
/// but the job and the part of its array the chunk covers.
struct chunk_job {
  enum class task { encode, decode };
  task kind = task::encode;
  std::size_t element_size = 1;
  std::size_t chunk_bytes = 0;  // expanded
  // The array the chunk belongs to (see copy_into_chunk), and where in it;
  // the array and its lengths outlive the job.
  const extent_t* array_length = nullptr;
  const extent_t* chunk_length = nullptr;
  std::vector<extent_t> origin;
  // Encoding: the values, the deflate level, and what to store.
  const std::byte* source = nullptr;
  int level = 0;
  std::vector<std::byte> encoded;
  // Decoding: the chunk as stored, its filter mask, and where its values go.
  std::vector<std::byte> stored;
  unsigned filter_mask = 0;
  std::byte* array = nullptr;
  bool damaged = false;        // decoding: the stored bytes did not expand to the chunk
  bool out_of_memory = false;  // the work could not allocate
  bool done = false;           // set by the worker, under the pool's lock
};

/// Does the job's work on the calling thread, recording its outcome in it.
void run_chunk_job(codec_scratch& scratch, chunk_job& job);

/// Worker threads that encode and decode chunks. The queue holds at most
/// three jobs a worker; the caller keeps each job alive until `wait` has seen
/// it done. The destructor stops the workers and joins them.
class chunk_pool {
 public:
  explicit chunk_pool(int threads);
  chunk_pool(const chunk_pool&) = delete;
  chunk_pool& operator=(const chunk_pool&) = delete;
  ~chunk_pool();

  /// Every worker started (a thread that could not start leaves this false).
  bool started() const { return all_started; }

  /// Starts more workers, up to `threads` in all; false when one cannot start.
  bool grow(int threads);

  /// Why a thread could not start.
  const std::string& start_failure() const { return failure; }

  int threads() const { return static_cast<int>(workers.size()); }

  /// Queues `job`; waits while the queue is full.
  void submit(chunk_job& job);

  /// Waits until `job` is done.
  void wait(const chunk_job& job);

 private:
  void work();

  std::size_t capacity = 1;  // three jobs a worker
  bool all_started = false;
  std::string failure;
  std::mutex lock;
  std::condition_variable has_work;
  std::condition_variable has_room;
  std::condition_variable finished;
  std::deque<chunk_job*> queue;
  bool stopping = false;
  std::vector<std::jthread> workers;  // last: joined before the rest goes
};
