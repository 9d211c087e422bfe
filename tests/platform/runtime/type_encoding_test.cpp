/*
 * Checks typeEncodingLength, which measures the one type encoding at the start of a string and
 * returns its length in bytes, or npos when no valid encoding is there. The first test walks
 * through scalars, qualifiers, objects with class names, pointers, bit fields, arrays, structures
 * and unions; trailing text such as ",N" is left uncounted. The second test checks that the
 * nesting limit holds even on inputs deep enough to exhaust a recursive parser's stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/type_encoding.h"

namespace platform {
namespace {

// npos is the length reported for anything that is not a valid encoding.
constexpr std::size_t kBad = std::string_view::npos;

TEST(TypeEncoding, MeasuresTheEncodingAtTheStartOfTheString) {
  // A structure counts up to its matching brace. For example "{CGRect=" is 8 bytes, "{CGPoint=dd}"
  // 12, "{CGSize=dd}" 11 and the closing brace 1, giving 32 before ",N".
  struct Row {
    const char* label;
    std::string encoding;
    std::size_t length;
  } rows[] = {
      {"scalar", "q", 1},
      {"scalar followed by attributes", "q,N,V_x", 1},
      {"every scalar letter", "cislqCISLQfdDBv*#:?", 1},
      {"qualifiers belong to the type", "rnNoORVAji", 10},
      {"object", "@,R", 1},
      {"object with its class", "@\"NSString\",C", 11},
      {"block", "@?,C", 2},
      {"pointer", "^i", 2},
      {"pointer to pointer to structure", "^^{Point=dd}x", 12},
      {"bit field", "b12,N", 3},
      {"array", "[4i]", 4},
      {"array of structures", "[2{P=dd}]", 9},
      {"structure", "{CGRect={CGPoint=dd}{CGSize=dd}},N", 32},
      {"structure named only", "{Opaque},N", 8},
      {"union", "(U=iq),N", 6},
      {"class name inside a structure", "{S=@\"A\"i}", 9},
      {"empty", "", kBad},
      {"unknown letter", "x", kBad},
      {"comma where the type should be", ",N", kBad},
      {"only qualifiers", "rn", kBad},
      {"class name without its closing quote", "@\"NSString,N", kBad},
      {"bit field without a width", "b,N", kBad},
      {"array without its bracket", "[4i", kBad},
      {"array of nothing", "[4]", kBad},
      {"structure without its brace", "{Point=dd,N", kBad},
      {"structure without its name's end", "{Point", kBad},
      {"union of an unknown type", "(U=x)", kBad},
      {"pointer to nothing", "^", kBad},
      {"a zero byte is no qualifier", std::string("\0i", 2), kBad},
  };
  for (const Row& row : rows) {
    // The label is printed with any mismatch so the failing row can be found.
    EXPECT_EQ(typeEncodingLength(row.encoding), row.length) << row.label;
  }
}

TEST(TypeEncoding, RefusesNestingDeeperThanTheLimitWithoutExhaustingTheStack) {
  // kMaxTypeEncodingNesting pointer marks followed by "i" are accepted with a length of the limit
  // plus one; one mark more is refused.
  struct Row {
    const char* label;
    std::string encoding;
    std::size_t length;
  } rows[] = {
      {"pointers at the limit", std::string(kMaxTypeEncodingNesting, '^') + "i",
       static_cast<std::size_t>(kMaxTypeEncodingNesting) + 1},
      {"pointers past the limit", std::string(kMaxTypeEncodingNesting + 1, '^') + "i", kBad},
      {"a million pointers", std::string(1'000'000, '^') + "i", kBad},
      {"a million arrays", std::string(1'000'000, '[') + "i", kBad},
      {"a million structures", std::string(1'000'000, '{') + "i", kBad},
      {"a million structures with members",
       [] {
         std::string nested;
         // 300000 copies of "{S=" make 1.2 million bytes of structures that open and never close,
         // so the limit must also hold across structure members.
         for (int i = 0; i < 300'000; ++i) nested += "{S=";
         return nested + "i";
       }(),
       kBad},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(typeEncodingLength(row.encoding), row.length) << row.label;
  }
}

}  // namespace
}  // namespace platform
