#pragma once

// Numbers in text that programs read (files, protocols, style sheets, unit files, command lines):
// written and read with a decimal point and no grouping, as the C locale has them, whatever the
// locale of the process. A desktop program takes its locale from the desktop, and the C library's
// printf (%f, %g, %e), strtod, atof and scanf (%lf) follow its LC_NUMERIC: on a German or French
// desktop they write a decimal comma and stop reading at a decimal point. Numbers meant for the
// user are none of this file's business: they go through the number and date formatters.
//
// Threads: everything here may be called from any thread; CNumericScope changes only the calling
// thread's locale.

#include <locale.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// printf's "%.*f" in the C locale: fixedDecimalText(0.5, 4) is "0.5000". Not-a-number and the
// infinities are "nan", "inf" and "-inf".
std::string fixedDecimalText(double value, int fractionDigits);
// printf's "%.*g" in the C locale (6 digits are plain "%g"): generalDecimalText(1.5) is "1.5".
std::string generalDecimalText(double value, int significantDigits = 6);
// The shortest of "%.1g" to "%.17g" in the C locale that reads back as the very value: "0.1",
// "1e+100", "812345.25"; "nan", "inf", "-inf".
std::string shortestDecimalText(double value);

// The number that the whole text spells as strtod reads it in the C locale ("1.5", "-2e3", "inf",
// "0x1p4"; out of range: the infinity or zero strtod gives); nullopt when the text is empty or
// anything, white space too, comes before or after the number.
std::optional<double> decimalFromText(std::string_view text);

// While it lives, the calling thread's C library reads and writes numbers as the C locale does
// (printf, strtod, sscanf, and the libraries that call them): the thread uses the C locale, in
// every category, around calls that read or write numbers and nothing the other categories
// change. The thread's locale comes back at its end. Made and ended on one thread, innermost
// first. (It uses one C locale made once for the process: a locale made per scope from the
// thread's would cost a lock and an allocation each time, and glibc's newlocale loses memory on
// every call while LOCPATH is set.)
class CNumericScope {
 public:
  CNumericScope();
  ~CNumericScope();
  CNumericScope(const CNumericScope&) = delete;
  CNumericScope& operator=(const CNumericScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace platform
