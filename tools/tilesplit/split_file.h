#pragma once

#include "options.h"

/// Cuts the input into tiles as `options` say. Everything that can be checked
/// before a tile is written is checked first. Throws split_error on failure,
/// after removing every tile this run created.
void split_file(const split_options& options);
