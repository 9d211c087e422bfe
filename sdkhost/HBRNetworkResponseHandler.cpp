/*
 * Turns a finished request into a verdict. Transport errors retry only for a fixed set of
 * connectivity codes. HTTP responses are sorted by status into types 0 to 4, and the type decides
 * both whether to retry and which error code is reported: 0 success, 1 unexpected, 2 a client
 * error not worth repeating, 3 a server failure or timeout, 4 rate limiting, with 3 and 4
 * retrying. Header lookups give nothing for a null or non-HTTP response, so every helper accepts
 * those.
 */
#include "sdkhost/HBRNetworkResponseHandler.h"

#include <cstdlib>

#include "platform/net/url_session.h"
#include "platform/system/decimal_text.h"

using namespace platform;

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) { return headerNamesEqual(a, b); }

}  // namespace

std::optional<std::string> HBRNetworkResponseHandler::headerForResponse(const URLResponsePtr& response,
                                                                        std::string_view key) {
  if (!response || !response->isHTTPResponse()) return std::nullopt;
  return response->valueForHTTPHeaderField(key);
}

double HBRNetworkResponseHandler::retryValueForResponse(const URLResponsePtr& response) {
  auto header = headerForResponse(response, "Retry-After");
  // A missing header gives 2, and a negative number also gives 2. Text that strtod cannot read
  // gives 0, which retryDelay raises to 2 anyway. Examples: "1.5" gives 1.5, and "-3" gives 2.
  if (!header) return 2;
  double value = 0;
  {
    // HTTP's numbers have a decimal point, whatever the locale of the process.
    const platform::CNumericScope numbers;
    value = std::strtod(header->c_str(), nullptr);
  }
  return value < 0 ? 2 : value;
}

std::optional<std::string> HBRNetworkResponseHandler::requestIdForResponse(const URLResponsePtr& response) {
  return headerForResponse(response, "X-Request-Id");
}

bool HBRNetworkResponseHandler::contentTypeForResponse(const URLResponsePtr& response, const URLRequest& request) {
  auto accept = request.valueForHTTPHeaderField("Accept");
  if (!accept) return true;
  auto contentType = headerForResponse(response, "Content-Type");
  if (!contentType) return false;
  constexpr std::string_view kSeparator = "; charset=";
  // The whole Accept value must equal the type. "application/json" matches "application/json;
  // charset=utf-8", but a list such as "application/json, text/plain" never matches. The charset
  // is checked only when the request sends Accept-Charset and the response names a charset.
  std::size_t at = contentType->find(kSeparator);
  // Without the separator, at is npos and the whole header counts as the type.
  std::string type = contentType->substr(0, at);
  if (!equalIgnoringCase(type, *accept)) return false;
  auto charset = request.valueForHTTPHeaderField("Accept-Charset");
  if (charset && at != std::string::npos)
    return equalIgnoringCase(contentType->substr(at + kSeparator.size()), *charset);
  return true;
}

ErrorPtr HBRNetworkResponseHandler::errorForCode(std::int64_t code, Value userInfo) {
  return Error::make(std::string(kHBRNetworkErrorDomain), code, std::move(userInfo));
}

ErrorPtr HBRNetworkResponseHandler::errorForResponse(const URLResponsePtr& response, int type, long status) {
  if (type == 0) return nullptr;
  Value info;
  info.set("type", Value(type));
  info.set("status_code", Value(static_cast<std::int64_t>(status)));
  info.set("request_id", Value(requestIdForResponse(response).value_or("")));
  info.set("content_type", Value(headerForResponse(response, "Content-Type").value_or("")));
  // Types 3 and 4 both map to the retry code. The info carries empty strings for headers that are
  // missing.
  std::int64_t code = type == 1   ? kHBRNetworkErrorUnexpectedResponse
                      : type == 2 ? kHBRNetworkErrorClientError
                                  : kHBRNetworkErrorRetry;
  return errorForCode(code, std::move(info));
}

void HBRNetworkResponseHandler::clientResponseType(const URLResponsePtr& response,
                                                   const std::function<void(int type, long status)>& handler) {
  if (!response || !response->isHTTPResponse()) {
    // A missing or non-HTTP response counts as unexpected, with status 0.
    handler(1, 0);
    return;
  }
  long status = response->statusCode();
  int type = 1;
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 406:
    case 410:
    case 411:
    case 413:
    case 419:
    case 422:
    case 431:
      type = 2;
      break;
    case 420:
    case 429:
      type = 4;
      break;
    case 408:
      type = 3;
      break;
    case 200:
    case 201:
    case 202:
    case 204:
    case 304:
      type = 0;
      break;
    default:
      // Any status not listed stays type 1, for example 203 or 302; 503 lands here as type 3.
      if (status >= 500 && status <= 599) type = 3;
  }
  handler(type, status);
}

bool HBRNetworkResponseHandler::isRetryableTransportError(const ErrorPtr& error) {
  // Errors from any other domain, and URL errors outside this list, never retry.
  if (!error || error->domain() != kURLErrorDomain) return false;
  switch (error->code()) {
    case kURLErrorTimedOut:
    case kURLErrorCannotFindHost:
    case kURLErrorCannotConnectToHost:
    case kURLErrorNetworkConnectionLost:
    case kURLErrorDNSLookupFailed:
    case kURLErrorNotConnectedToInternet:
    case kURLErrorSecureConnectionFailed:
      return true;
    default:
      return false;
  }
}

void HBRNetworkResponseHandler::handleCompletedResponse(const URLResponsePtr& response,
                                                        const URLRequest& originalRequest, const ErrorPtr& error,
                                                        const std::function<void(bool, const ErrorPtr&)>& block) {
  // A transport error decides the outcome on its own; the response is not examined.
  if (error) {
    block(isRetryableTransportError(error), error);
    return;
  }
  clientResponseType(response, [&](int type, long status) {
    switch (type) {
      case 0:
        // A success with an unexpected content type is reported as an unexpected-response error
        // but is never retried.
        if (contentTypeForResponse(response, originalRequest))
          block(false, nullptr);
        else
          block(false, errorForResponse(response, 1, status));
        break;
      case 1:
      case 2:
        block(false, errorForResponse(response, type, status));
        break;
      default:
        block(true, errorForResponse(response, type, status));
    }
  });
}
