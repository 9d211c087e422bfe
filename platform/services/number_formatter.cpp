/*
 * Wraps one ICU UNumberFormat per formatter, opened in the constructor for the chosen style and
 * locale. Formatting and parsing share that handle under a mutex. If ICU fails to open it, the
 * handle stays null and both directions return nothing.
 */
#include "platform/services/number_formatter.h"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <cmath>
#include <vector>

#include "platform/system/locks.h"
#include "platform/system/text.h"

namespace platform {

// Owns the ICU handle, and the destructor closes it only when opening succeeded. The mutex
// serializes every call made on the handle.
struct NumberFormatter::Impl {
  Mutex mutex;
  UNumberFormat* format ZORVEL_GUARDED_BY(mutex) = nullptr;
  ~Impl() {
    if (format) unum_close(format);
  }
};

namespace {

// None and any value not listed fall through to UNUM_DECIMAL.
UNumberFormatStyle icuStyle(NumberFormatterStyle style) {
  switch (style) {
    case NumberFormatterStyle::Decimal:
      return UNUM_DECIMAL;
    case NumberFormatterStyle::Currency:
      return UNUM_CURRENCY;
    case NumberFormatterStyle::Percent:
      return UNUM_PERCENT;
    case NumberFormatterStyle::Scientific:
      return UNUM_SCIENTIFIC;
    case NumberFormatterStyle::SpellOut:
      return UNUM_SPELLOUT;
    case NumberFormatterStyle::Ordinal:
      return UNUM_ORDINAL;
    case NumberFormatterStyle::CurrencyISOCode:
      return UNUM_CURRENCY_ISO;
    case NumberFormatterStyle::CurrencyPlural:
      return UNUM_CURRENCY_PLURAL;
    case NumberFormatterStyle::CurrencyAccounting:
      return UNUM_CURRENCY_ACCOUNTING;
    default:
      return UNUM_DECIMAL;
  }
}

// Accepts the integer values 0–6 and 8–10; for any other value the constructor stores None
// instead.
bool knownStyle(NumberFormatterStyle style) {
  int n = static_cast<int>(style);
  return (n >= 0 && n <= 6) || (n >= 8 && n <= 10);
}

}  // namespace

NumberFormatter::NumberFormatter(NumberFormatterStyle style, std::string_view localeIdentifier)
    : style_(knownStyle(style) ? style : NumberFormatterStyle::None),
      locale_(localeIdentifier),
      impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  // An empty locale identifier passes null, so ICU uses its default locale.
  impl_->format =
      unum_open(icuStyle(style_), nullptr, 0, locale_.empty() ? nullptr : locale_.c_str(), nullptr, &status);
  // On failure the handle is left null, and both stringFromNumber and numberFromString check for
  // that before any use.
  if (U_FAILURE(status)) {
    if (impl_->format) unum_close(impl_->format);
    impl_->format = nullptr;
    return;
  }
  if (style_ == NumberFormatterStyle::None) {
    // The platform's plain style: whole numbers without grouping, rounded half-even.
    unum_setAttribute(impl_->format, UNUM_GROUPING_USED, 0);
    unum_setAttribute(impl_->format, UNUM_MAX_FRACTION_DIGITS, 0);
  }
  // Strict parsing, together with the full-length check in numberFromString, rejects text with
  // extra characters.
  unum_setAttribute(impl_->format, UNUM_LENIENT_PARSE, 0);
}

NumberFormatter::~NumberFormatter() = default;

std::string NumberFormatter::stringFromNumber(const Value& number) const {
  if (!number.isNumber()) return {};
  MutexLock lock(impl_->mutex);
  if (!impl_->format) return {};
  // 64 UTF-16 units is the first try. On U_BUFFER_OVERFLOW_ERROR, ICU reports the needed length,
  // the buffer grows to that plus one, and the second round formats into it.
  std::vector<UChar> buffer(64);
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length;
    auto capacity = static_cast<int32_t>(buffer.size());
    // Unsigned values above INT64_MAX cannot go through unum_formatInt64, which takes a signed
    // 64-bit value, so they are formatted as doubles.
    if (number.isDouble())
      length = unum_formatDouble(impl_->format, number.asDouble(), buffer.data(), capacity, nullptr, &status);
    else if (number.type() == Value::Type::UInt && number.asUInt64() > static_cast<std::uint64_t>(INT64_MAX))
      length = unum_formatDouble(impl_->format, number.asDouble(), buffer.data(), capacity, nullptr, &status);
    else
      length = unum_formatInt64(impl_->format, number.asInt64(), buffer.data(), capacity, nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      buffer.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status)) return {};
    return fromUtf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<std::size_t>(length)));
  }
  return {};
}

std::optional<Value> NumberFormatter::numberFromString(std::string_view text) const {
  std::u16string input = toUtf16(text);
  if (input.empty()) return std::nullopt;
  MutexLock lock(impl_->mutex);
  if (!impl_->format) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t position = 0;
  auto length = static_cast<int32_t>(input.size());
  double value =
      unum_parseDouble(impl_->format, reinterpret_cast<const UChar*>(input.data()), length, &position, &status);
  // position is where parsing stopped, and anything short of the whole input counts as failure;
  // "12abc" stops at 2 of 5.
  if (U_FAILURE(status) || position != length) return std::nullopt;
  // Finite whole values below 9.2e18 in magnitude come back as an int64 Value, so the cast stays
  // inside its range; "42" gives int64 42, while "4.5" stays a double.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.2e18)
    return Value(static_cast<std::int64_t>(value));
  return Value(value);
}

}  // namespace platform
