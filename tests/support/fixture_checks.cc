/*
 * Compares two attribute lists position by position, naming the wanted attribute in each failure.
 */
#include "support/fixture_checks.h"

#include <gtest/gtest.h>

void expect_same_atts(const std::vector<fx_att>& got, const std::vector<fx_att>& want) {
  // A failed size check returns before got[i] can run past its end; the caller carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].values, want[i].values);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].strings, want[i].strings);
  }
}
