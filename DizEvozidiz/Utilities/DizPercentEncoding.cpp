/*
 * Builds a percent-encoded copy byte by byte, keeping ASCII letters and digits and the bytes
 * listed in alsoSafe.
 */
#include "DizEvozidiz/Utilities/DizPercentEncoding.h"

std::string DizPercentEncoded(std::string_view text, std::string_view alsoSafe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != '\0' && alsoSafe.find(static_cast<char>(c)) != std::string_view::npos);
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space becomes "%20" and byte 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
