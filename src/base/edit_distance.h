// The edit distance behind "did you mean ...?" hints: for a mistyped
// configuration key or command, the nearest known name.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vlt {

// Edit distance between two short names: insertions, deletions,
// substitutions and swaps of neighbours each cost one.
inline size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    prev2 = prev;
    prev = cur;
  }
  return prev[b.size()];
}

// The candidate nearest to `typed` when it is plausibly a typo of it (at
// most two edits, or a third of its length for long names); "" otherwise.
template <typename Names>
std::string_view NearestName(std::string_view typed, const Names& candidates) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view c : candidates) {
    const size_t d = EditDistance(typed, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  if (best.empty() || bestDistance > std::max<size_t>(2, best.size() / 3)) return {};
  return best;
}

}  // namespace vlt
