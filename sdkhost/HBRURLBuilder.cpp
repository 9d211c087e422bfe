/*
 * Accumulates a URL string: a base, then path pieces, then query parameters whose values are
 * escaped.
 */
#include "sdkhost/HBRURLBuilder.h"

#include "platform/system/text.h"

HBRURLBuilder HBRURLBuilder::URLWithBase(std::string base) {
  HBRURLBuilder builder;
  builder.urlString_ = std::move(base);
  return builder;
}

std::string HBRURLBuilder::escape(std::string_view text) {
  return platform::percentEncoded(text, "!#$&'()*+,-./:;=?@_~");
}

void HBRURLBuilder::appendValue(const platform::Value& value, std::string_view queryParam) {
  if (value.isNil()) return;
  // The first parameter added opens the query with "?"; nil values that were skipped do not count.
  urlString_ += queryParams_ == 0 ? "?" : "&";
  urlString_ += queryParam;
  urlString_ += "=";
  urlString_ += escape(value.isString() ? value.asString() : value.description());
  ++queryParams_;
}
