#include "check.h"

#include "messages.h"
#include "platform.h"
#include "progress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hfsmint {

// The progress line goes first, so that the message stands alone.
void assertion_failed(const char* expression, int line) {
  erase_progress_line();
  char message[512];
  int length = format_assertion(message, sizeof message, expression, line);
  if (length > 0)
    platform::write_standard_error(message,
                                   std::min<std::size_t>(static_cast<std::size_t>(length), sizeof message - 1));
  platform::write_standard_error(abnormal_termination, std::strlen(abnormal_termination));
  std::_Exit(status_assertion);
}

}  // namespace hfsmint
