#include "names.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xormend {

#ifdef _WIN32
const NameRules native_name_rules = NameRules::windows;
#else
const NameRules native_name_rules = NameRules::posix;
#endif
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_separator(char c, NameRules rules) { return c == '/' || (rules == NameRules::windows && c == '\\'); }

// Windows drops the dots and spaces that end a name, so there a part of
// dots and spaces alone ("...", ". .") may name the parent directory as
// ".." does; all such parts are refused.
bool is_parent_part(const char* part, std::size_t length, NameRules rules) {
  if (rules == NameRules::posix) return length == 2 && part[0] == '.' && part[1] == '.';
  std::size_t ndots = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (part[i] == '.') {
      ++ndots;
    } else if (part[i] != ' ') {
      return false;
    }
  }
  return ndots >= 2;
}

// "C:name" is relative to the current directory of drive C, anywhere.
bool has_drive(const char* name, NameRules rules) {
  return rules == NameRules::windows && name[0] != '\0' && name[1] == ':';
}

bool climbs(const char* name, NameRules rules) {
  if (is_separator(name[0], rules) || has_drive(name, rules)) return true;
  for (const char* part = name;;) {
    const char* end = part;
    while (*end != '\0' && !is_separator(*end, rules)) ++end;
    if (is_parent_part(part, static_cast<std::size_t>(end - part), rules)) return true;
    if (*end == '\0') return false;
    part = end + 1;
  }
}

// The last part names the directory the name leads to: "sub/", "sub/.",
// "."; under the rules of Windows, which drop the dots and spaces that end
// a name, also a last part of spaces and one dot at most (". ").
bool names_directory(const char* name, NameRules rules) {
  const char* last = name;
  for (const char* c = name; *c != '\0'; ++c) {
    if (is_separator(*c, rules)) last = c + 1;
  }
  std::size_t ndots = 0;
  for (const char* c = last; *c != '\0'; ++c) {
    if (*c == '.') {
      ++ndots;
    } else if (rules == NameRules::posix || *c != ' ') {
      return false;
    }
  }
  return ndots <= 1 && (rules == NameRules::windows || std::strlen(last) == ndots);
}

// The parts of a name that lead somewhere: without "." parts and the
// empty parts of repeated separators; under the rules of Windows without
// the dots and spaces that end a part, and in lower case.
std::vector<std::string> leading_parts(const char* name, NameRules rules) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* c = name;; ++c) {
    if (*c == '\0' || is_separator(*c, rules)) {
      if (rules == NameRules::windows) {
        while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
      }
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
      if (*c == '\0') return parts;
    } else {
      char letter = *c;
      if (rules == NameRules::windows && letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
      part += letter;
    }
  }
}

}  // namespace

NameFault name_fault(const char* name, NameRules rules) {
  if (name[0] == '\0') return NameFault::empty;
  for (const char* c = name; *c != '\0'; ++c) {
    if (is_control(static_cast<unsigned char>(*c))) return NameFault::control_bytes;
  }
  if (climbs(name, rules)) return NameFault::climbs;
  return names_directory(name, rules) ? NameFault::directory : NameFault::none;
}

bool same_name(const char* a, const char* b, NameRules rules) {
  return leading_parts(a, rules) == leading_parts(b, rules);
}

std::string printable_name(const char* name) {
  std::string shown;
  for (const char* c = name; *c != '\0'; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    if (is_control(byte)) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    } else {
      shown += *c;
    }
  }
  return shown;
}

void use_native_separators(char* name, NameRules rules) {
  if (rules == NameRules::windows) return;
  for (char* c = name; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
}

std::string directory_part(const std::string& name, NameRules rules) {
  std::size_t end = name.size();
  while (end > 0 && !is_separator(name[end - 1], rules)) --end;
  return name.substr(0, end);
}

}  // namespace xormend
