/*
 * Encodes chunks on worker threads fed by a bounded queue. submit queues a pointer to the job, a
 * worker encodes it outside the lock, and wait returns once it is done. Until then the job must
 * stay alive and unchanged.
 */
#include "sink/chunk_pool.h"

#include <new>
#include <system_error>

// A capacity of 0 becomes 1, or submit would wait forever.
chunk_pool::chunk_pool(int threads, int level_, std::size_t capacity_)
    : level(level_), capacity(capacity_ == 0 ? 1 : capacity_) {
  try {
    workers.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    all_started = true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

chunk_pool::~chunk_pool() {
  {
    const std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  has_work.notify_all();
  workers.clear();
}

void chunk_pool::submit(chunk_job& job) {
  std::unique_lock<std::mutex> held(lock);
  has_room.wait(held, [this] { return queue.size() < capacity; });
  queue.push_back(&job);
  held.unlock();
  has_work.notify_one();
}

void chunk_pool::wait(const chunk_job& job) {
  std::unique_lock<std::mutex> held(lock);
  finished.wait(held, [&job] { return job.done; });
}

void chunk_pool::work() {
  codec_scratch scratch;
  for (;;) {
    std::unique_lock<std::mutex> held(lock);
    has_work.wait(held, [this] { return stopping || !queue.empty(); });
    // Stopping wins over queued jobs: those left are never marked done, so wait for them first.
    if (stopping) return;
    chunk_job& job = *queue.front();
    queue.pop_front();
    held.unlock();
    has_room.notify_one();
    bool out_of_memory = false;
    try {
      encode_chunk(scratch, level, job.raw.data(), job.raw.size(), job.element_size, job.encoded);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    held.lock();
    job.out_of_memory = out_of_memory;
    job.done = true;
    held.unlock();
    // Each waiter looks for its own job, so all are woken.
    finished.notify_all();
  }
}
