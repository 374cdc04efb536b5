/*
 * Compares token records field by field with non-fatal expectations, and copies an App's record
 * while holding its mutex shared.
 */
#include "support/token_checks.hpp"

#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

namespace testsupport {

void expectRecord(const TokenState& actual, const TokenState& expected) {
  EXPECT_EQ(actual.AccessToken, expected.AccessToken);
  EXPECT_EQ(actual.RefreshToken, expected.RefreshToken);
  EXPECT_EQ(actual.ExpiresAt, expected.ExpiresAt);
  EXPECT_EQ(actual.AccountID, expected.AccountID);
  EXPECT_EQ(actual.AccountName, expected.AccountName);
}

TokenState recordOf(App& app) {
  // The returned copy is made before the lock is destroyed, so a writer cannot change the record
  // halfway through it.
  const std::shared_lock lock(app.mu);
  return app.tok;
}

}  // namespace testsupport
