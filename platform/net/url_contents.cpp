/*
 * Implements the synchronous URL readers and the one-shot asynchronous request on one shared
 * URLSession. readURL routes by scheme: file URLs are decoded to a path and read through
 * FileManager, while http and https go through loadSynchronously, which blocks on a promise that
 * the data task's completion fulfils. stringWithContentsOfURL passes the bytes and the response's
 * charset to decodeText, which tries a byte-order mark, then the charset through an ICU converter,
 * then plain UTF-8. sendAsynchronousRequest shares a mutex-guarded cancelled flag between the
 * request object and the task's completion, so cancel and completion agree on whether the handler
 * is queued.
 */
#include "platform/net/url_contents.h"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cerrno>
#include <future>
#include <utility>
#include <vector>

#include "platform/net/url_session.h"
#include "platform/services/files.h"
#include "platform/system/locks.h"
#include "platform/system/text.h"

namespace platform {

namespace {

// One session for the readers and the one-shot requests, made on first use.
const URLSessionPtr& contentsSession() {
  // Function-local static: C++ builds it once, even when several threads call this first at the
  // same time.
  static const URLSessionPtr session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
  return session;
}

// Builds a reading error carrying a description and the failing URL. Any entries of extra, when it
// is a dictionary, are set into the same user info.
ErrorPtr readError(std::int64_t code, const std::string& url, std::string description, Value extra = {}) {
  ValueDictionary info{{std::string(kLocalizedDescriptionKey), Value(std::move(description))},
                       {std::string(kURLErrorFailingURLStringErrorKey), Value(url)}};
  if (extra.isDictionary())
    for (const auto& [key, value] : extra.asDictionary()) info.set(key, value);
  return Error::make(std::string(kCocoaErrorDomain), code, Value(std::move(info)));
}

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsCaseInsensitive(text.substr(0, prefix.size()), prefix);
}

// The path of a file URL, or nullopt when the URL names another host or does not decode.
std::optional<std::string> filePath(const std::string& url) {
  // Reached only after readURL has matched "file:", so the first five characters are the scheme.
  std::string_view rest = std::string_view(url).substr(5);  // after "file:"
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalsCaseInsensitive(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Without an authority the rest must already be absolute, so "file:etc" fails.
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  // Query and fragment are cut before percent-decoding, so a literal '?' ends the path while an
  // encoded "%3F" stays part of the name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  int length = 0;
  // A null handle is accepted here, and length receives the decoded size, which can count embedded
  // NUL bytes.
  char* decoded = curl_easy_unescape(nullptr, rest.data(), static_cast<int>(rest.size()), &length);
  if (!decoded) return std::nullopt;
  std::string path(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  // "%00" decodes to a NUL byte, which would cut a C path short, so such a URL is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<Bytes> readFileURL(const std::string& url, ErrorPtr* error) {
  std::optional<std::string> path = filePath(url);
  if (!path) {
    if (error) *error = readError(kFileReadUnknownError, url, "The file URL \"" + url + "\" names no local file.");
    return std::nullopt;
  }
  ErrorPtr posix;
  std::optional<Bytes> bytes = FileManager::defaultManager().readFile(*path, &posix);
  if (bytes) return bytes;
  if (error) {
    // ENOENT and EACCES each get their own read code; any other errno, or no underlying error at
    // all, gives the unknown read error. The description names only the last path component, and
    // the full path goes under the file-path key.
    std::int64_t code = kFileReadUnknownError;
    if (posix && posix->code() == ENOENT) code = kFileReadNoSuchFileError;
    if (posix && posix->code() == EACCES) code = kFileReadNoPermissionError;
    *error = readError(code, url, "The file \"" + lastPathComponent(*path) + "\" could not be read.",
                       Value::dictionary({{std::string(kFilePathErrorKey), Value(*path)},
                                          {std::string(kUnderlyingErrorKey), Value(posix)}}));
  }
  return std::nullopt;
}

// What the data task's completion hands back, carried from the completion's thread to the waiting
// caller through the promise.
struct Loaded {
  std::optional<Bytes> data;
  URLResponsePtr response;
  ErrorPtr error;
};

Loaded loadSynchronously(const std::string& url) {
  // The completion owns the promise through a shared_ptr. The caller blocks in result.get() until
  // set_value runs on the thread that delivers completions.
  auto done = std::make_shared<std::promise<Loaded>>();
  std::future<Loaded> result = done->get_future();
  URLSessionDataTaskPtr task = contentsSession()->dataTaskWithRequest(
      URLRequest(url), [done](const std::optional<Bytes>& data, const URLResponsePtr& response, const ErrorPtr& error) {
        done->set_value(Loaded{data, response, error});
      });
  task->resume();
  return result.get();
}

std::optional<Bytes> readRemoteURL(const std::string& url, ErrorPtr* error, URLResponsePtr* response) {
  Loaded loaded = loadSynchronously(url);
  // The response is handed out even when the load then fails, so a caller can inspect a 404's
  // headers.
  if (response) *response = loaded.response;
  if (loaded.error) {
    if (error) *error = loaded.error;
    return std::nullopt;
  }
  // Non-HTTP responses and statuses below 400 count as contents. For example, 404 and 410 give the
  // no-such-file code, 500 gives the unknown code, and each carries its status in the user info.
  if (loaded.response && loaded.response->isHTTPResponse() && loaded.response->statusCode() >= 400) {
    long status = loaded.response->statusCode();
    if (error)
      *error = readError(
          status == 404 || status == 410 ? kFileReadNoSuchFileError : kFileReadUnknownError, url,
          "The server answered \"" + url + "\" with status " + std::to_string(status) + ".",
          Value::dictionary({{std::string(kHTTPStatusCodeErrorKey), Value(static_cast<std::int64_t>(status))}}));
    return std::nullopt;
  }
  // A successful load with no data counts as empty contents, not as a failure.
  return loaded.data ? std::move(loaded.data) : Bytes();
}

std::optional<Bytes> readURL(const std::string& url, ErrorPtr* error, URLResponsePtr* response) {
  // Scheme matching ignores case. Any other scheme, or a URL with no scheme, gets the
  // unsupported-URL error.
  if (startsWithCaseless(url, "file:")) return readFileURL(url, error);
  if (startsWithCaseless(url, "http:") || startsWithCaseless(url, "https:")) return readRemoteURL(url, error, response);
  if (error) *error = makeURLError(kURLErrorUnsupportedURL, url);
  return std::nullopt;
}

// --- Text decoding ------------------------------------------------------------------------------

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Returns null for a charset ICU cannot open. The stop callback turns any illegal or unmappable
// byte sequence into an error instead of a substitution character, which is how convert tells that
// bytes are not in the charset.
Converter openConverter(const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return U_FAILURE(status) ? nullptr : std::move(converter);
}

// The bytes in the charset as UTF-8; nullopt when they are not text in that charset.
std::optional<std::string> convert(UConverter* converter, const Bytes& bytes) {
  const char* source = reinterpret_cast<const char*>(bytes.data());
  auto length = static_cast<int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  // Preflight with an empty buffer: ICU reports the needed UTF-16 length together with
  // U_BUFFER_OVERFLOW_ERROR, which is the expected outcome here, not a failure.
  int32_t needed = ucnv_toUChars(converter, nullptr, 0, source, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  // The buffer holds exactly needed units with no room for a terminator, so ICU reports
  // U_STRING_NOT_TERMINATED_WARNING, which is accepted below.
  ucnv_toUChars(converter, text.data(), needed, source, length, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return fromUtf16(text);
}

// The platform's number for a converter's charset.
StringEncoding encodingOf(UConverter* converter) {
  // Names are compared in ICU's canonical form: each known charset is opened and asked its name,
  // so an alias such as "utf8" or "latin1" matches the same entry as its usual spelling. Each call
  // opens up to ten converters.
  static const std::pair<const char*, StringEncoding> known[] = {
      {"UTF-8", StringEncoding::UTF8},
      {"US-ASCII", StringEncoding::ASCII},
      {"ISO-8859-1", StringEncoding::ISOLatin1},
      {"windows-1252", StringEncoding::WindowsCP1252},
      {"UTF-16", StringEncoding::UTF16},
      {"UTF-16BE", StringEncoding::UTF16BigEndian},
      {"UTF-16LE", StringEncoding::UTF16LittleEndian},
      {"UTF-32", StringEncoding::UTF32},
      {"UTF-32BE", StringEncoding::UTF32BigEndian},
      {"UTF-32LE", StringEncoding::UTF32LittleEndian},
  };
  UErrorCode status = U_ZERO_ERROR;
  std::string name = ucnv_getName(converter, &status);
  for (const auto& [charset, encoding] : known) {
    Converter other = openConverter(charset);
    status = U_ZERO_ERROR;
    if (other && name == ucnv_getName(other.get(), &status)) return encoding;
  }
  // Any charset ICU can open but that matches none of the ten entries.
  return StringEncoding::Other;
}

bool startsWith(const Bytes& bytes, std::initializer_list<std::uint8_t> mark) {
  return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

}  // namespace

std::optional<std::string> decodeText(const Bytes& bytes, const std::optional<std::string>& charset,
                                      StringEncoding* usedEncoding, ErrorPtr* error) {
  // On success only usedEncoding is set; on failure only error is set, with the
  // inapplicable-encoding code and the name of the charset that was tried.
  auto decoded = [&](std::optional<std::string> text, StringEncoding encoding, const std::string& name) {
    if (!text) {
      if (error)
        *error = Error::withDescription(std::string(kCocoaErrorDomain), kFileReadInapplicableStringEncodingError,
                                        "The text is not valid " + name + ".");
      return text;
    }
    if (usedEncoding) *usedEncoding = encoding;
    return text;
  };
  // A byte-order mark decides. (UTF-32 little endian starts like UTF-16's mark: look at it first.)
  if (startsWith(bytes, {0xEF, 0xBB, 0xBF})) {
    // The three mark bytes are dropped and the rest must be valid UTF-8; for example, EF BB BF 41
    // gives "A".
    std::string text(bytes.begin() + 3, bytes.end());
    return decoded(isValidUtf8(text) ? std::optional(text) : std::nullopt, StringEncoding::UTF8, "UTF-8");
  }
  for (const char* marked : {"UTF-32", "UTF-16"}) {
    bool hasMark = std::string_view(marked) == "UTF-32"
                       ? startsWith(bytes, {0xFF, 0xFE, 0, 0}) || startsWith(bytes, {0, 0, 0xFE, 0xFF})
                       : startsWith(bytes, {0xFF, 0xFE}) || startsWith(bytes, {0xFE, 0xFF});
    if (!hasMark) continue;
    // The bytes, mark included, go to ICU's generic converter, which reads the mark to choose the
    // byte order. encodingOf then reports the generic UTF-16 or UTF-32 value.
    Converter converter = openConverter(marked);
    return decoded(convert(converter.get(), bytes), encodingOf(converter.get()), marked);
  }
  // A charset ICU cannot open is ignored, and decoding falls through to the UTF-8 test. A charset
  // it can open decides alone, so its failure is final even when the bytes are valid UTF-8.
  if (charset) {
    if (Converter converter = openConverter(*charset))
      return decoded(convert(converter.get(), bytes), encodingOf(converter.get()), *charset);
  }
  // Without a mark or a usable charset, only valid UTF-8 is accepted; anything else gets the
  // unknown-encoding error.
  std::string text(bytes.begin(), bytes.end());
  if (isValidUtf8(text)) return decoded(std::move(text), StringEncoding::UTF8, "UTF-8");
  if (error)
    *error = Error::withDescription(std::string(kCocoaErrorDomain), kFileReadUnknownStringEncodingError,
                                    "The text's encoding could not be determined.");
  return std::nullopt;
}

// The options are accepted and ignored: every read goes through readURL the same way.
std::optional<Bytes> dataWithContentsOfURL(const std::string& url, std::uint64_t /*options*/, ErrorPtr* error) {
  return readURL(url, error, nullptr);
}

std::optional<std::string> stringWithContentsOfURL(const std::string& url, StringEncoding* usedEncoding,
                                                   ErrorPtr* error) {
  // Filled only for remote URLs, so a file URL supplies no charset and is decoded by its mark or
  // as UTF-8.
  URLResponsePtr response;
  std::optional<Bytes> bytes = readURL(url, error, &response);
  if (!bytes) return std::nullopt;
  ErrorPtr decodeError;
  std::optional<std::string> text =
      decodeText(*bytes, response ? response->textEncodingName() : std::nullopt, usedEncoding, &decodeError);
  if (!text && error) {
    // decodeText sets an error on every path that returns nullopt. Its domain, code and user info
    // are kept, with the failing URL added.
    ValueDictionary info = decodeError->userInfo().asDictionary();
    info.set(std::string(kURLErrorFailingURLStringErrorKey), Value(url));
    *error = Error::make(decodeError->domain(), decodeError->code(), Value(std::move(info)));
  }
  return text;
}

// --- One-shot requests ----------------------------------------------------------------------------

struct AsynchronousURLRequest::State {
  Mutex mutex;
  // Set once by cancel and never cleared. The completion reads it under the same mutex.
  bool cancelled = false;
};

AsynchronousURLRequestPtr sendAsynchronousRequest(const URLRequest& request, const OperationQueuePtr& queue,
                                                  AsynchronousURLRequestHandler handler) {
  auto sent = std::make_shared<AsynchronousURLRequest>();
  auto state = sent->state_;
  // The completion keeps the queue until the handler is on it; the state (not the request) tells
  // whether it was cancelled, so the task and the request do not hold each other.
  sent->task_ = contentsSession()->dataTaskWithRequest(
      request, [state, queue, handler = std::move(handler)](const std::optional<Bytes>& data,
                                                            const URLResponsePtr& response, const ErrorPtr& error) {
        // Taken under the mutex that cancel takes to set the flag. Once cancel has released it,
        // this completion has either already queued the handler or sees the flag and returns.
        MutexLock lock(state->mutex);
        if (state->cancelled) return;
        queue->addOperationWithBlock(
            [handler, data, response, error] { handler(response, error ? std::nullopt : data, error); });
      });
  sent->task_->resume();
  return sent;
}

// The state exists from construction, so cancel and isCancelled work even before a task is
// attached.
AsynchronousURLRequest::AsynchronousURLRequest() : state_(std::make_shared<State>()) {}

// Only the first call goes on to cancel the task. The flag is set and the lock released before
// task_->cancel() runs.
void AsynchronousURLRequest::cancel() {
  {
    MutexLock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  if (task_) task_->cancel();
}

bool AsynchronousURLRequest::isCancelled() const {
  MutexLock lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform
