// The internal consistency check of hfsmint. A false condition prints its own
// text and line, then ends the program at once with status 3, running no exit
// handlers and flushing no streams.
#pragma once

namespace hfsmint {

[[noreturn]] void assertion_failed(const char* expression, int line);

}  // namespace hfsmint

#define HFSMINT_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : ::hfsmint::assertion_failed(#expression, __LINE__))
