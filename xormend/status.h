// The outcome of one step: success, or the message that ends the run.
#pragma once

#include <cstdio>

namespace xormend {

// A failure carries a message format of messages.h and up to two names for
// its "%s" fields. The names point into the command line or into the mend
// header record, both of which outlive the report.
struct [[nodiscard]] Status {
  const char* message = nullptr;
  const char* name = nullptr;
  const char* other_name = nullptr;

  bool ok() const { return message == nullptr; }
};

inline Status success() { return {}; }
inline Status failure(const char* message, const char* name = nullptr, const char* other_name = nullptr) {
  return {message, name, other_name};
}

// Prints the failure's one line; returns the exit status, 0 or 1.
int report(const Status& status, std::FILE* err);

}  // namespace xormend
