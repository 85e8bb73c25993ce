#pragma once

// The exit statuses of a run, named once for the program and its tests.
enum exit_status : int {
  STATUS_OK = 0,             // success, an estimate printed, -V, --version or --help
  STATUS_FAILURE = 1,        // usage, output not prepared, empty range, any failed input or write
  STATUS_MISSING_INPUT = 9,  // an input of the set is missing and -f was not given
  STATUS_SIGNAL_BASE = 128,  // plus the signal's number: a signal interrupted the run
};
