#include "platform/system/decimal_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace platform {

namespace {

// The C locale, made once for the process and never freed (threads may hold it at exit).
locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

std::optional<std::string> nonFiniteText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return std::nullopt;
}

template <class... Format>
std::string charsOf(double value, std::size_t room, Format... format) {
  std::string text(room, '\0');
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value, format...);
  // The room asked for is enough for every finite value in these forms.
  text.resize(error == std::errc() ? static_cast<std::size_t>(end - text.data()) : 0);
  return text;
}

}  // namespace

std::string fixedDecimalText(double value, int fractionDigits) {
  if (auto text = nonFiniteText(value)) return *text;
  const int digits = std::max(fractionDigits, 0);
  // DBL_MAX has 309 digits before the point; a sign and the point besides.
  return charsOf(value, 320 + static_cast<std::size_t>(digits), std::chars_format::fixed, digits);
}

std::string generalDecimalText(double value, int significantDigits) {
  if (auto text = nonFiniteText(value)) return *text;
  const int digits = std::max(significantDigits, 0);
  // A sign, the point, "e-308" and the digits; the fixed form is never longer than that.
  return charsOf(value, 16 + static_cast<std::size_t>(digits), std::chars_format::general, digits);
}

std::string shortestDecimalText(double value) {
  if (auto text = nonFiniteText(value)) return *text;
  std::string text;
  for (int precision = 1; precision <= 17; ++precision) {
    text = generalDecimalText(value, precision);
    double back = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    if (error == std::errc() && back == value) break;
  }
  return text;
}

std::optional<double> decimalFromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space; the whole text must be the number.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

CNumericScope::CNumericScope() : previous_(uselocale(cLocale())) {}

CNumericScope::~CNumericScope() { uselocale(previous_); }

}  // namespace platform
