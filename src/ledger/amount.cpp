/*
 * Converts between integer base units and decimal coin text, and adds amounts with an overflow
 * check. ParseAmount settles the shape of the text first, because AccumulateDigits assumes digits,
 * then runs the whole part and the padded fraction through one accumulator.
 */
#include "ledger/amount.h"

#include <fmt/format.h>

#include <limits>

namespace vlt::ledger {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends digits to `value` (value = value*10 + d), false on overflow.
bool AccumulateDigits(std::string_view digits, uint64_t* value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since a wrapped result would look like a valid amount. At
    // 1844674407370955161 a further digit 5 reaches 2^64-1 and passes, while 6 is refused.
    if (*value > (kMax - d) / 10) return false;
    *value = *value * 10 + d;
  }
  return true;
}

}  // namespace

Result<uint64_t> ParseAmount(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Errorf("invalid amount \"{}\": {}", text, why);
  };
  if (text.empty()) return bad("empty");
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view frac =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Comes before the digit check so that a minus sign gets its own message.
  if (text[0] == '-') return bad("amounts cannot be negative");
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (!IsDigit(c)) return bad("expected coins as digits with an optional decimal point");
    }
  }
  if (whole.empty() || (point != std::string_view::npos && frac.empty())) {
    return bad("expected digits on both sides of the decimal point");
  }
  if (frac.size() > static_cast<size_t>(kAmountDecimals)) {
    return bad("at most 8 decimal places (1 unit is 0.00000001)");
  }
  // units = whole * 10^8 + frac padded to eight digits, each step checked.
  uint64_t units = 0;
  // Eight padded digits do the scaling: "1.5" accumulates 1, then "50000000", giving 150000000
  // units.
  std::string padded(frac);
  padded.append(kAmountDecimals - frac.size(), '0');
  if (!AccumulateDigits(whole, &units) || !AccumulateDigits(padded, &units)) {
    return bad("too large");
  }
  return units;
}

std::string FormatAmount(uint64_t units) {
  return fmt::format("{}.{:08}", units / kUnitsPerCoin, units % kUnitsPerCoin);
}

bool AddUnits(uint64_t a, uint64_t b, uint64_t* sum) {
  // Comparing against the maximum less b avoids forming a sum that could wrap.
  if (a > std::numeric_limits<uint64_t>::max() - b) return false;
  *sum = a + b;
  return true;
}

}  // namespace vlt::ledger
