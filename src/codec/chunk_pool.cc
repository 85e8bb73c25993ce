#include "codec/chunk_pool.h"

#include <cerrno>
#include <new>
#include <system_error>

void run_chunk_job(codec_scratch& scratch, chunk_job& job) {
  try {
    const std::size_t rank = job.origin.size();
    if (job.kind == chunk_job::task::encode) {
      // Full size, the part past the array's edges zero as the library
      // leaves it without fill values.
      scratch.expanded.assign(job.chunk_bytes, std::byte{0});
      copy_into_chunk(job.source, scratch.expanded.data(), job.array_length, job.chunk_length,
                      job.origin.data(), rank, job.element_size);
      encode_chunk(scratch, job.level, scratch.expanded.data(), job.chunk_bytes, job.element_size,
                   job.encoded);
      return;
    }
    // Expanded into its place when the chunk is the whole array, as a
    // tile's chunk often is; otherwise beside it, then its part copied.
    bool whole = true;
    for (std::size_t i = 0; i < rank; ++i)
      whole = whole && job.origin[i] == 0 && job.chunk_length[i] == job.array_length[i];
    std::byte* to = job.array;
    if (!whole) {
      scratch.expanded.resize(job.chunk_bytes);
      to = scratch.expanded.data();
    }
    job.damaged = !decode_chunk(scratch, job.stored.data(), job.stored.size(), job.filter_mask,
                                job.element_size, to, job.chunk_bytes);
    if (!job.damaged && !whole)
      copy_from_chunk(to, job.array, job.array_length, job.chunk_length, job.origin.data(), rank,
                      job.element_size);
  } catch (const std::bad_alloc&) {
    job.out_of_memory = true;
  }
}

chunk_pool::chunk_pool(int threads) {
  all_started = grow(threads);
}

bool chunk_pool::grow(int threads) {
  try {
    workers.reserve(static_cast<std::size_t>(threads));
    while (static_cast<int>(workers.size()) < threads) workers.emplace_back([this] { work(); });
    // Room in the queue for every worker's next few chunks.
    const std::lock_guard<std::mutex> held(lock);
    capacity = 3 * workers.size();
    return true;
  } catch (const std::system_error& e) {
    failure = e.code().message();
  } catch (const std::bad_alloc&) {
    failure = std::generic_category().message(ENOMEM);
  }
  return false;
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
    if (stopping) return;
    chunk_job& job = *queue.front();
    queue.pop_front();
    held.unlock();
    has_room.notify_one();
    // The job's outcome is in its own fields, which its waiter reads only
    // after it has seen `done` under the lock.
    run_chunk_job(scratch, job);
    held.lock();
    job.done = true;
    held.unlock();
    finished.notify_all();
  }
}
