/*
 * Decides whether a caller may run a command. is_allowed looks up the key in the denied map first
 * and then in the allowed map. A grant applies when its local-only condition holds for the caller
 * and its window pattern matches the caller's window label.
 */
#include "shell/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace fennimo::shell {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with backtracking to the last star: linear in practice, never exponential.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // After a mismatch, the last star takes one more character of text and matching restarts
      // just after it. Example: pattern "a*b" against "axb" first tries the star as empty, fails
      // at 'x', then resumes with the star covering "x" and matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool applies(const Grant& grant, const Caller& caller) {
  if (grant.local_only && !caller.local_origin) return false;
  return wildcard_match(grant.window_pattern, caller.window_label);
}

bool any_applies(const std::map<std::string, std::vector<Grant>, std::less<>>& grants,
                 std::string_view key, const Caller& caller) {
  const auto it = grants.find(key);
  if (it == grants.end()) return false;
  return std::ranges::any_of(it->second, [&](const Grant& g) { return applies(g, caller); });
}

}  // namespace

bool is_allowed(const PermissionTable& table, std::string_view key, const Caller& caller) {
  // A matching denial wins over any matching grant, and a key found in neither map is refused.
  if (any_applies(table.denied, key, caller)) return false;
  return any_applies(table.allowed, key, caller);
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace fennimo::shell
