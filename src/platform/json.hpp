#pragma once

// JSON for the service: the value model, decoding by Go's rules, and the one writer of replies.

#include "platform/json_decode.hpp"  // IWYU pragma: export
#include "platform/json_fold.hpp"    // IWYU pragma: export
#include "platform/json_value.hpp"   // IWYU pragma: export
#include "platform/json_writer.hpp"  // IWYU pragma: export
