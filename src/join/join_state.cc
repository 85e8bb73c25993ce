/*
 * Sizes the run's one chunk pool on demand: a call creates it, grows it or leaves it as it is, but
 * never shrinks it.
 */
#include "join/join_state.h"

#include <algorithm>
#include <cstdio>

#include "common/exit_status.h"
#include "common/messages.h"

outcome start_pool(join_state& st, std::size_t jobs) {
  // The minimum is taken in std::size_t, so a huge job count is capped before the cast to int.
  const int threads =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(st.settings.threads), jobs));
  // With 8 threads set, 3 jobs start 3, a later 20 grow the pool to 8, and 5 after that change
  // nothing.
  if (threads <= 1 || (st.pool && st.pool->threads() >= threads)) return outcome::ok();
  bool started = false;
  if (st.pool) {
    started = st.pool->grow(threads);
  } else {
    st.pool = std::make_unique<chunk_pool>(threads);
    started = st.pool->started();
  }
  if (!started) {
    std::fprintf(stderr, msg::threads_not_started, threads, st.pool->start_failure().c_str());
    return outcome::end(STATUS_FAILURE);
  }
  // Each user of the pool holds three chunks a thread in flight.
  if (st.settings.verbosity != 0 && st.settings.print_mem_usage)
    std::printf(msg::pool_note, threads, 3 * threads);
  return outcome::ok();
}
