#pragma once

// Reading the platform's type encodings ("q", "@\"NSString\"", "{CGPoint=dd}", "^[4i]"...): how
// far the one encoding at the start of a string reaches, for the parsers of property attribute
// strings ("T@\"NSString\",C,N,V_name") that need to find where the type ends.
//
// Failure: a malformed encoding (unknown letter, unclosed structure, array, union or class name,
// bit field without a width, nesting deeper than kMaxTypeEncodingNesting) gives npos.
// Threads: pure functions, safe from any thread.

#include <cstddef>
#include <string_view>

namespace platform {

// How deep pointers, arrays, structures and unions may nest in an encoding that is read.
inline constexpr int kMaxTypeEncodingNesting = 64;

// The length of the type encoding at the start of `encoding` (its qualifiers "rnNoORVAj"
// included), or std::string_view::npos when it cannot be read.
[[nodiscard]] std::size_t typeEncodingLength(std::string_view encoding);

}  // namespace platform
