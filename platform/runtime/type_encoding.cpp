/*
 * Measures one type encoding with a recursive skip. Each call passes over optional qualifiers and
 * one type. It recurses at depth + 1 into pointees, array elements and structure or union members,
 * and returns kBad for anything it cannot read.
 */
#include "platform/runtime/type_encoding.h"

namespace platform {

namespace {

constexpr std::size_t kBad = std::string_view::npos;
constexpr std::string_view kQualifiers = "rnNoORVAj";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The position after the encoding that starts at `pos`, or kBad.
std::size_t skipType(std::string_view s, std::size_t pos, int depth) {
  // Limits the recursion. For example, 64 '^' followed by 'i' is read, but 65 '^' put the pointee
  // at depth 65 and fail.
  if (depth > kMaxTypeEncodingNesting) return kBad;
  while (pos < s.size() && kQualifiers.find(s[pos]) != std::string_view::npos) ++pos;
  // Qualifiers with no type after them, e.g. "r" alone, fail here.
  if (pos >= s.size()) return kBad;
  const char c = s[pos++];
  auto skipDigits = [&] {
    const std::size_t start = pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    return pos > start;
  };
  switch (c) {
    case 'c':
    case 'i':
    case 's':
    case 'l':
    case 'q':
    case 'C':
    case 'I':
    case 'S':
    case 'L':
    case 'Q':
    case 'f':
    case 'd':
    case 'D':
    case 'B':
    case 'v':
    case '*':
    case '#':
    case ':':
    case '?':
      return pos;
    // Three forms: @"Name" reaches past its closing quote, "@?" is two characters, and a bare "@"
    // is one. For example, "@\"NSString\"" measures 11.
    case '@':
      if (pos < s.size() && s[pos] == '"') {  // a class name
        const std::size_t close = s.find('"', pos + 1);
        return close == std::string_view::npos ? kBad : close + 1;
      }
      if (pos < s.size() && s[pos] == '?') return pos + 1;  // a block
      return pos;
    case '^':
      return skipType(s, pos, depth + 1);
    case 'b':
      // A bit field needs its width, e.g. "b3". A bare "b" fails.
      return skipDigits() ? pos : kBad;
    case '[': {
      // The element count is optional, so "[i]" is accepted like "[4i]".
      skipDigits();
      pos = skipType(s, pos, depth + 1);
      if (pos == kBad || pos >= s.size() || s[pos] != ']') return kBad;
      return pos + 1;
    }
    case '{':
    case '(': {
      // The name runs up to '=' or the closing bracket, so "{CGPoint}" has no member list. For
      // "{CGPoint=dd}" the name ends at 8, the members are read from 9 to 11, and the result is
      // 12.
      const char close = c == '{' ? '}' : ')';
      while (pos < s.size() && s[pos] != '=' && s[pos] != close) ++pos;
      if (pos >= s.size()) return kBad;
      if (s[pos] == '=') {
        ++pos;
        while (pos < s.size() && s[pos] != close) {
          pos = skipType(s, pos, depth + 1);
          if (pos == kBad) return kBad;
        }
        if (pos >= s.size()) return kBad;
      }
      return pos + 1;
    }
    default:
      return kBad;
  }
}

}  // namespace

std::size_t typeEncodingLength(std::string_view encoding) { return skipType(encoding, 0, 0); }

}  // namespace platform
