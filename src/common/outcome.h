#pragma once

/// What a step of a run came to, in one form for every step: it went on,
/// perhaps after failures it has told of (a tile not read, records not
/// written, a header that did not reach the file), or it ends the run with an
/// exit status.
struct outcome {
  int failures = 0;  // told of already; the run goes on to an incomplete output
  int status = -1;   // the exit status the run ends with; -1: it goes on

  static constexpr outcome ok() { return {}; }
  static constexpr outcome failed(int n = 1) { return {n, -1}; }
  static constexpr outcome end(int status) { return {0, status}; }

  constexpr bool ends_run() const { return status != -1; }
  constexpr bool failed_any() const { return failures != 0; }

  /// Adds a later step's failures; the first end stands.
  constexpr outcome& operator+=(const outcome& later) {
    failures += later.failures;
    if (status == -1) status = later.status;
    return *this;
  }
};
