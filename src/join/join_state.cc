#include "join/join_state.h"

#include <algorithm>
#include <cstdio>

#include "common/exit_status.h"
#include "common/messages.h"

outcome start_pool(join_state& st, std::size_t jobs) {
  const int threads =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(st.settings.threads), jobs));
  if (st.pool || threads <= 1) return outcome::ok();
  // Room in the queue for every worker's next few chunks.
  auto pool = std::make_unique<chunk_pool>(threads, 3 * static_cast<std::size_t>(threads));
  if (!pool->started()) {
    std::fprintf(stderr, msg::threads_not_started, threads, pool->start_failure().c_str());
    return outcome::end(STATUS_FAILURE);
  }
  st.pool = std::move(pool);
  return outcome::ok();
}
