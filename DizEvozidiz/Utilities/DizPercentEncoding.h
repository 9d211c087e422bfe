#pragma once

// Percent-encoding of bytes for names the store writes into paths and URLs: every byte but the ASCII
// letters, the digits and the characters the caller allows becomes '%' and two upper-case hex
// digits, so the result holds only those characters and '%' whatever the text (any locale, any
// bytes, NUL included). Pure function; any thread.

#include <string>
#include <string_view>

// `text` with every byte that is neither an ASCII letter or digit nor one of `alsoSafe` percent-encoded.
std::string DizPercentEncoded(std::string_view text, std::string_view alsoSafe);
