#pragma once

#include <vector>

#include "support/nc_fixture.h"

/// Checks (with gtest expectations) that `got` holds the attributes `want`
/// holds, in the same order: names, types, values, text and strings.
void expect_same_atts(const std::vector<fx_att>& got, const std::vector<fx_att>& want);
