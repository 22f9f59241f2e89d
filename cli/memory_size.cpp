// SPDX-License-Identifier: Apache-2.0
#include "memory_size.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace edof_cli {

bool ParseMemorySize(const char* text, size_t* bytes) {
  // strtod itself would take leading spaces, a sign, "inf" or "nan"; this test of the first
  // character refuses them.
  if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '.')
    return false;
  char* end = nullptr;
  const double amount = std::strtod(text, &end);
  if (end == text || !std::isfinite(amount)) return false;
  std::string unit(end);
  for (char& c : unit) c = static_cast<char>(std::toupper(c));
  if (unit.size() == 3 && unit.compare(1, 2, "IB") == 0) unit.resize(1);
  if (unit.size() == 2 && unit[1] == 'B') unit.resize(1);
  const std::string kUnits = "KMGT";
  const size_t at = unit.empty() ? 1 : kUnits.find(unit);
  // The length test matters because find would also accept a run of letters such as "MG".
  if (unit.size() > 1 || at == std::string::npos) return false;
  // For "1.5G" at is 2, so the amount is multiplied by 2^30, giving 1610612736 bytes.
  const double value = std::round(amount * std::ldexp(1.0, 10 * (int(at) + 1)));
  // The largest size_t is the engine's mark for "what the machine can give".
  if (value >= static_cast<double>(SIZE_MAX)) return false;
  *bytes = static_cast<size_t>(value);
  return true;
}

}  // namespace edof_cli
