#pragma once

// Checks on the token record an App holds or a file stored.

#include "app.hpp"

namespace testsupport {

// Every field of the record equal (a failed field is reported on its own).
void expectRecord(const TokenState& actual, const TokenState& expected);

// A copy of the app's record, taken under its lock.
[[nodiscard]] TokenState recordOf(App& app);

}  // namespace testsupport
