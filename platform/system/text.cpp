/*
 * Converts between UTF-8 and UTF-16, maps indexes from one to the other, finds user-perceived
 * character boundaries with ICU, compares text under case folding, and edits slash-separated path
 * strings purely as text. decodeUtf8 is the one decoder under every validation, conversion, length
 * and offset helper, so invalid bytes are counted the same way everywhere: one U+FFFD, one UTF-16
 * unit. The grapheme functions convert to UTF-16, build a sorted boundary list and binary-search
 * it. The path helpers share dropTrailingSlashes and extensionDot. Only homeFolder reads outside
 * state, the environment and the password database.
 */
#include "platform/system/text.h"

#include <pwd.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform {

// ---------------------------------------------------------------------------------------------
// UTF-8 / UTF-16

char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  // Reading at or past the end still advances pos by one, so a caller's loop always makes
  // progress.
  if (pos >= s.size()) {
    ++pos;
    return kReplacement;
  }
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra;
  char32_t cp;
  // Only the second byte gets a narrowed range. E0 80 80 would be an overlong form and fails
  // because lo is A0. ED A0 80 would encode a surrogate and fails because hi is 9F. F4 90 would
  // exceed U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes C0 and C1 could only start overlong forms. They fall to the else branch with F5 to
  // FF and stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t k = pos + 1;
  // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
  for (int n = 0; n < extra; ++n, ++k) {
    unsigned char allowedLo = n == 0 ? lo : 0x80, allowedHi = n == 0 ? hi : 0xBF;
    if (k >= s.size() || byte(k) < allowedLo || byte(k) > allowedHi) {
      // pos stops at the offending byte, not after it, so that byte is decoded again on the next
      // call. E2 82 41 gives U+FFFD for two bytes, then 'A'.
      pos = k;  // the maximal invalid subsequence becomes one replacement character
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  pos = k;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Because of this clamp, the output is always valid UTF-8, whatever code point is passed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  // An empty string is valid.
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = decodeUtf8(s, pos);
    // A genuine U+FFFD takes three bytes (EF BF BD); a replacement for bad input never does.
    if (c == 0xFFFD && !(pos - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF)) return false;
  }
  return true;
}

std::string sanitizedUtf8(std::string_view s) {
  // Valid input is copied unchanged. Otherwise each decoded code point is re-encoded, and one bad
  // byte grows to three bytes of U+FFFD, so the reserve is only a hint.
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) appendUtf8(out, decodeUtf8(s, pos));
  return out;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = decodeUtf8(s, pos);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    char32_t c = s[k];
    // A pair combines only when a high surrogate is directly followed by a low one. Both units are
    // consumed, and any other surrogate goes to appendUtf8 alone.
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < s.size() && s[k + 1] >= 0xDC00 && s[k + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[k + 1] - 0xDC00);
      ++k;
    }
    appendUtf8(out, c);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  // Code points from U+10000 up take two units. Each invalid subsequence counts as one, matching
  // toUtf16.
  for (std::size_t pos = 0; pos < s.size();) n += decodeUtf8(s, pos) >= 0x10000 ? 2 : 1;
  return n;
}

// Each character spans one or two units. The first whose span passes utf16Index supplies its start
// byte. In "a😀b", indexes 0, 1, 2 and 3 give bytes 0, 1, 1 and 5, and 4 or more gives 6.
std::size_t utf8OffsetForUtf16Index(std::string_view s, std::size_t utf16Index) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    std::size_t width = decodeUtf8(s, pos) >= 0x10000 ? 2 : 1;
    if (utf16Index < units + width) return start;
    units += width;
  }
  return s.size();
}

// A byte inside a multi-byte character maps to that character's first unit. In "a😀b", byte 3 gives
// 1 and byte 6 (the end) gives the total, 4.
std::size_t utf16IndexForUtf8Offset(std::string_view s, std::size_t byteOffset) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    std::size_t width = decodeUtf8(s, pos) >= 0x10000 ? 2 : 1;
    if (byteOffset >= start && byteOffset < pos) return units;
    units += width;
  }
  return units;
}

std::string substringWithUtf16Range(std::string_view s, Range range) {
  std::size_t begin = utf8OffsetForUtf16Index(s, range.location);
  // Both checks keep location + length from wrapping, and kNotFound maps to s.size(). In "a😀b",
  // {2,1} starts at byte 1 and ends at byte 5, so it returns the emoji whole.
  std::size_t endIndex = range.length > kNotFound ? kNotFound : range.location + range.length;
  if (endIndex < range.location) endIndex = kNotFound;  // overflow
  std::size_t end = utf8OffsetForUtf16Index(s, endIndex);
  // Keeps the substr length from going negative, giving an empty string instead.
  if (end < begin) end = begin;
  return std::string(s.substr(begin, end - begin));
}

std::string substringFromUtf16Index(std::string_view s, std::size_t utf16Index) {
  // An index past the end maps to s.size(), which gives an empty string here and the whole string
  // in substringToUtf16Index.
  return std::string(s.substr(utf8OffsetForUtf16Index(s, utf16Index)));
}

std::string substringToUtf16Index(std::string_view s, std::size_t utf16Index) {
  return std::string(s.substr(0, utf8OffsetForUtf16Index(s, utf16Index)));
}

namespace {

// Grapheme cluster boundaries of a UTF-16 string, first (0) and last (length) included.
std::vector<std::size_t> characterBoundaries(const std::u16string& text) {
  std::vector<std::size_t> boundaries;
  UErrorCode status = U_ZERO_ERROR;
  // Uses the root locale, so boundaries do not depend on the user's language. unique_ptr owns the
  // iterator ICU returns.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without ICU data fall back to code points.
    for (std::size_t k = 0; k <= text.size(); ++k)
      if (k == text.size() || !(text[k] >= 0xDC00 && text[k] <= 0xDFFF && k > 0)) boundaries.push_back(k);
    return boundaries;
  }
  // Read-only alias of text's buffer with no copy. text must outlive the loop below, which it does
  // as a local here.
  icu::UnicodeString ustr(false, text.data(), static_cast<int32_t>(text.size()));
  it->setText(ustr);
  // first() yields 0 and the last boundary before DONE is the text length.
  for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
    boundaries.push_back(static_cast<std::size_t>(b));
  return boundaries;
}

}  // namespace

Range rangeOfComposedCharacterSequenceAtIndex(std::string_view s, std::size_t utf16Index) {
  std::u16string text = toUtf16(s);
  // Also covers the empty string, which gives {0,0} without asking ICU.
  if (utf16Index >= text.size()) return {text.size(), 0};
  std::vector<std::size_t> b = characterBoundaries(text);
  // upper_bound finds the first boundary after the index, and the one before it starts the
  // cluster. For e + U+0301 + x, the boundaries are {0,2,3}, so index 1 gives {0,2}.
  auto next = std::upper_bound(b.begin(), b.end(), utf16Index);
  std::size_t end = next == b.end() ? text.size() : *next;
  std::size_t start = next == b.begin() ? 0 : *(next - 1);
  return {start, end - start};
}

Range rangeOfComposedCharacterSequencesForRange(std::string_view s, Range range) {
  std::u16string text = toUtf16(s);
  std::size_t location = std::min(range.location, text.size());
  // Clamps location to the length. Comparing against text.size() - location avoids overflow in
  // location + length.
  std::size_t last = range.length > text.size() - location ? text.size() : location + range.length;
  std::vector<std::size_t> b = characterBoundaries(text);
  auto startIt = std::upper_bound(b.begin(), b.end(), location);
  // Snaps the start back to the boundary at or before location.
  std::size_t start = startIt == b.begin() ? 0 : *(startIt - 1);
  // An empty range keeps zero length but still moves to the cluster start: {1,0} in the example
  // above gives {0,0}.
  if (last == location) return {start, 0};
  // lower_bound snaps the end forward to a boundary at or after last, so {1,1} becomes {0,2}.
  auto endIt = std::lower_bound(b.begin(), b.end(), last);
  std::size_t end = endIt == b.end() ? text.size() : *endIt;
  return {start, end - start};
}

int compareCaseInsensitive(std::string_view a, std::string_view b) {
  std::u16string ua = toUtf16(a), ub = toUtf16(b);
  icu::UnicodeString fa(false, ua.data(), static_cast<int32_t>(ua.size()));
  icu::UnicodeString fb(false, ub.data(), static_cast<int32_t>(ub.size()));
  // Full folding can change lengths, so strings of different byte lengths may compare equal.
  // Folding a read-only alias makes ICU copy it first, so ua and ub are left untouched.
  fa.foldCase(U_FOLD_CASE_DEFAULT);
  fb.foldCase(U_FOLD_CASE_DEFAULT);
  int8_t r = fa.compareCodePointOrder(fb);
  // Narrows ICU's int8_t result to exactly -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string trimmingWhitespace(std::string_view text) {
  // Only these four ASCII characters are trimmed. An empty or all-whitespace input gives an empty
  // string.
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

// An empty user means the current user: a non-empty $HOME first, then the password entry for
// getuid(). A named user is looked up with getpwnam_r.
std::string homeFolder(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
  }
  std::string name(user);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, and 16384 bytes is used instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (user.empty())
    getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result);
  else
    getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result);
  // A failed lookup or an unknown user leaves result null. The empty string returned tells
  // expandingTildeInPath to leave the path alone.
  if (result && result->pw_dir) return result->pw_dir;
  return {};
}

std::string dropTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Position of the extension's dot in the last component, or npos.
std::size_t extensionDot(std::string_view path) {
  std::string last = lastPathComponent(path);
  std::size_t dot = last.rfind('.');
  // No dot, or a leading dot as in ".hidden", means there is no extension.
  if (dot == std::string::npos || dot == 0 || last == "/") return std::string::npos;
  std::string trimmed = dropTrailingSlashes(path);
  // Turns the dot's index in the last component into an index in the trimmed path. For
  // "/a/b.txt/", 8 - (5 - 1) = 4. Callers must therefore index dropTrailingSlashes(path), not
  // path.
  return trimmed.size() - (last.size() - dot);
}

}  // namespace

std::string expandingTildeInPath(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t slash = path.find('/');
  // The user name lies between "~" and the first slash. "~" and "~/x" give an empty name, and
  // "~u/docs" gives "u" with rest "/docs".
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string home = homeFolder(user);
  if (home.empty()) return std::string(path);
  std::string rest(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
  return dropTrailingSlashes(home + rest);
}

std::string standardizingPath(std::string_view input) {
  // Expands the tilde first, so ".." right after it removes the home folder's last component.
  std::string path = expandingTildeInPath(input);
  if (path.empty()) return path;
  bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t k = 0;
  while (k < path.size()) {
    std::size_t slash = path.find('/', k);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(k, slash - k);
    k = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real component. A leading ".." of a relative path is kept, so
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // nothing above the root
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n) out += '/';
    out += parts[n];
  }
  // When everything cancels, "/.." gives "/" and "a/.." gives ".".
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  // Repeated slashes add nothing, and a trailing run adds one "/": "//a//" gives {"/", "a", "/"},
  // and "/" alone gives {"/"}.
  if (path[0] == '/') out.emplace_back("/");
  std::size_t k = 0;
  while (k < path.size()) {
    std::size_t slash = path.find('/', k);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > k) out.emplace_back(path.substr(k, slash - k));
    k = slash + 1;
  }
  if (path.size() > 1 && path.back() == '/') out.emplace_back("/");
  return out;
}

std::string lastPathComponent(std::string_view path) {
  std::string trimmed = dropTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string pathExtension(std::string_view path) {
  std::size_t dot = extensionDot(path);
  if (dot == std::string::npos) return {};
  // dot indexes the trimmed path, which is why it is trimmed again here.
  return dropTrailingSlashes(path).substr(dot + 1);
}

std::string deletingLastPathComponent(std::string_view path) {
  std::string trimmed = dropTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  std::size_t slash = trimmed.rfind('/');
  // A bare name has no parent, so the result is empty.
  if (slash == std::string::npos) return {};
  std::string head = trimmed.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  return head.empty() ? "/" : head;
}

std::string deletingPathExtension(std::string_view path) {
  std::string trimmed = dropTrailingSlashes(path);
  std::size_t dot = extensionDot(path);
  return dot == std::string::npos ? trimmed : trimmed.substr(0, dot);
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
  // These loops strip every slash, so a path of only slashes empties base. The check below
  // restores the root for that case.
  std::string base(path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string out;
  if (base.empty())
    out = (!path.empty() ? "/" : "") + std::string(component);
  else
    out = component.empty() ? base : base + "/" + std::string(component);
  // Collapse repeated slashes inside the appended part and drop a trailing one.
  std::string collapsed;
  // Collapses every run of slashes: ("/a/", "b//c/") becomes "/a/b/c/", then "/a/b/c".
  for (char c : out)
    if (!(c == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed.push_back(c);
  return dropTrailingSlashes(collapsed);
}

std::string appendingPathExtension(std::string_view path, std::string_view extension) {
  std::string trimmed = dropTrailingSlashes(path);
  // In these cases the original path is returned, trailing slashes included.
  if (trimmed.empty() || trimmed == "/" || extension.find('/') != std::string_view::npos) return std::string(path);
  return trimmed + "." + std::string(extension);
}

std::string percentEncoded(std::string_view text, std::string_view alsoSafe) {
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
      // High nibble, then low nibble: a space gives "%20" and byte 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform
