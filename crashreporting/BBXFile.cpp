/*
 * Writes crash record files as JSON lines through a BBXFile, and reads them back. An open call
 * fills the BBXFile and can take a write buffer. The structure writers then emit brackets, keys
 * and values, tracking nesting in collectionDepth and a pending comma in needsComma. Every byte
 * passes through BBXFileWriteWithLength, which either buffers it or writes it at once with
 * retries. A line starts with BBXFileWriteSectionStart, and BBXFileWriteSectionEnd closes the
 * outer object and writes the ending newline. Closing flushes and frees the buffer.
 * BBXFileReadSections reads a whole file within a size limit and parses it line by line.
 */
#include "crashreporting/BBXFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crashreporting/BBXSDKLog.h"
#include "platform/services/private_files.h"

namespace {

// Bounds the retry loop in BBXFileLoopWithWriteBlock. Each attempt is one call to the write block.
constexpr int kMaxWriteAttempts = 50;
constexpr char kHexDigits[] = "0123456789abcdef";

// All writes in this file go through here, so buffering and the bytesWritten count apply to every
// byte.
bool writeBytes(BBXFile* file, const void* bytes, std::size_t length) {
  return BBXFileWriteWithLength(file, bytes, length);
}

bool writeLiteral(BBXFile* file, const char* text) { return writeBytes(file, text, strlen(text)); }

// Writes `text` escaped for a JSON string: quote and backslash get a backslash, control characters
// (and DEL) become \u00XX. Assembled in a stack buffer, written in chunks.
bool writeEscaped(BBXFile* file, const char* text, std::size_t length) {
  // The buffer is 64 bytes; it is flushed whenever fewer than 6 bytes remain, because 6 is the
  // longest escape.
  char chunk[64];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Checked before each input byte so the escape that follows always fits. For example, with
    // used at 59, the buffer is written out first.
    if (used + 6 > sizeof chunk) {
      if (!writeBytes(file, chunk, used)) return false;
      used = 0;
    }
    if (c == '"' || c == '\\') {
      chunk[used++] = '\\';
      chunk[used++] = static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      chunk[used++] = '\\';
      chunk[used++] = 'u';
      chunk[used++] = '0';
      chunk[used++] = '0';
      chunk[used++] = kHexDigits[c >> 4];
      chunk[used++] = kHexDigits[c & 0xf];
    } else {
      chunk[used++] = static_cast<char>(c);
    }
  }
  // Writes whatever is left in the chunk. An empty text writes nothing and succeeds.
  return used == 0 || writeBytes(file, chunk, used);
}

// Must test exactly the bytes writeEscaped changes, or the fast path in writeQuoted would copy
// them raw.
bool needsEscape(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// `"text"` and, with `colon`, ":" after it. Short plain texts go out in one write.
bool writeQuoted(BBXFile* file, const char* text, std::size_t length, bool colon) {
  // The limits keep the fast path within 16 bytes. With a colon: 1 + 11 + 1 + 1 = 14. Without: 1 +
  // 12 + 1 = 14. For example, the key "time" goes out as `"time":` in one 7-byte write.
  const std::size_t limit = colon ? 12 : 13;
  if (length < limit && !needsEscape(text, length)) {
    char assembled[16];
    std::size_t used = 0;
    assembled[used++] = '"';
    memcpy(assembled + used, text, length);
    used += length;
    assembled[used++] = '"';
    if (colon) assembled[used++] = ':';
    return writeBytes(file, assembled, used);
  }
  // Long texts and texts that need escaping take three writes: the opening quote, the escaped body
  // and the closing quote, plus a colon when asked.
  if (!writeBytes(file, "\"", 1)) return false;
  if (!writeEscaped(file, text, length)) return false;
  return writeBytes(file, colon ? "\":" : "\"", colon ? 2 : 1);
}

// Each input byte becomes two lowercase hex digits, so the output never needs escaping. For
// example, byte 0x0a becomes "0a".
bool writeHexQuoted(BBXFile* file, const void* bytes, std::size_t length) {
  if (!writeBytes(file, "\"", 1)) return false;
  const auto* in = static_cast<const unsigned char*>(bytes);
  // The 32-byte chunk holds 16 input bytes; it is written out whenever it fills.
  char chunk[32];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    chunk[used++] = kHexDigits[in[i] >> 4];
    chunk[used++] = kHexDigits[in[i] & 0xf];
    if (used == sizeof chunk) {
      if (!writeBytes(file, chunk, used)) return false;
      used = 0;
    }
  }
  // Writes the final partial chunk. An empty input still yields "".
  if (used > 0 && !writeBytes(file, chunk, used)) return false;
  return writeBytes(file, "\"", 1);
}

// Formats into the end of `buffer` (21 bytes hold any 64-bit number and a sign); answers the start.
char* formatUnsigned(char (&buffer)[21], std::uint64_t value, bool hex, bool negative) {
  const unsigned base = hex ? 16 : 10;
  // Digits are written from the end backwards, and the return value points at the first one. For
  // example, 255 in hex gives "ff" in buffer[19..20].
  char* p = buffer + sizeof buffer;
  do {
    *--p = kHexDigits[value % base];
    value /= base;
  } while (value != 0);
  // The sign takes one byte. The largest int64 magnitude has 19 digits, so 21 bytes are enough;
  // the largest uint64 has 20 digits.
  if (negative) *--p = '-';
  return p;
}

std::uint64_t magnitude(std::int64_t value) {
  // Negating INT64_MIN overflows, so this computes -(value+1)+1 in unsigned arithmetic;
  // -9223372036854775808 gives 9223372036854775808.
  return value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
}

// Array entries put a comma before every element but the first. needsComma is set before the value
// is written.
bool beginArrayEntry(BBXFile* file) {
  if (file->needsComma && !writeBytes(file, ",", 1)) return false;
  file->needsComma = true;
  return true;
}

// Writes the buffer out and adds its length to bytesWritten only on success. The buffer is emptied
// either way, so a failed flush drops those bytes.
bool flushBuffer(BBXFile* file) {
  if (file->writeBufferLength == 0) return true;
  const bool ok = BBXFileWriteWithRetries(file->fd, file->writeBuffer, file->writeBufferLength);
  if (ok) file->bytesWritten += file->writeBufferLength;
  file->writeBufferLength = 0;
  file->writeBuffer[0] = '\0';
  return ok;
}

}  // namespace

// Partial writes move the pointer forward and retry. A zero length skips the loop and returns
// false.
bool BBXFileLoopWithWriteBlock(const void* bytes, std::size_t length,
                               platform::FunctionRef<ssize_t(const void*, std::size_t)> block) {
  const auto* next = static_cast<const char*>(bytes);
  std::size_t remaining = length;
  for (int attempt = 0; remaining > 0 && attempt < kMaxWriteAttempts; ++attempt) {
    const ssize_t result = block(next, remaining);
    // Success only when the block reports exactly the remaining count.
    if (result > 0 && static_cast<std::size_t>(result) == remaining) return true;
    if (result > 0 && static_cast<std::size_t>(result) > remaining) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: length doesn't make sense (%d, %u)\n",
                  static_cast<int>(result), static_cast<unsigned>(remaining));
      return false;
    }
    // A result of 0 or an error ends the loop without retrying.
    if (result <= 0) break;
    next += result;
    remaining -= static_cast<std::size_t>(result);
  }
  BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: exited write loop without success\n");
  return false;
}

bool BBXFileWriteWithRetries(int fd, const void* bytes, std::size_t length) {
  return BBXFileLoopWithWriteBlock(bytes, length, [fd](const void* chunk, std::size_t size) -> ssize_t {
    // errno is cleared so the logged strerror reflects this write.
    errno = 0;
    const ssize_t result = write(fd, chunk, size);
    if (result < 0) BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Failed to write: %s\n", strerror(errno));
    return result;
  });
}

namespace {

// Fields are reset before opening, so a failed open leaves fd at -1 and the other writers refuse
// the file.
bool openRecordFile(BBXFile* file, const char* path, bool append, bool exclusive, bool bufferWrites) {
  if (BBXPointerIsAbsent(file) || BBXPointerIsAbsent(path)) return false;
  file->fd = -1;
  file->collectionDepth = 0;
  file->needsComma = false;
  file->bufferWrites = bufferWrites;
  file->writeBuffer = nullptr;
  file->writeBufferLength = 0;
  file->bytesWritten = 0;
  // Never through a link, never into a FIFO or a folder planted at the path (BBXFile.h).
  const int fd = platform::openFileForWriting(
      path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0) | (append ? O_APPEND : O_TRUNC), kBBXFileMode);
  if (fd < 0) {
    // These errno values mean the open refused a link, a folder or a FIFO. They are logged apart
    // from ordinary failures.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Refusing to write %s: %s\n", path,
                  errno == ELOOP ? "a link is in its place" : "it is not a regular file");
    } else {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to open file %s: %s\n", path, strerror(errno));
    }
    return false;
  }
  // When appending, bytesWritten starts at the current file size, so the offset reported at close
  // is the file's end.
  if (append) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to read the size of %s: %s\n", path, strerror(errno));
      close(fd);
      return false;
    }
    file->bytesWritten = static_cast<std::uint64_t>(status.st_size);
  }
  // The buffer is the only allocation and is taken at open. A failed allocation closes the
  // descriptor and fails the open.
  if (bufferWrites) {
    file->writeBuffer = static_cast<char*>(malloc(kBBXFileWriteBufferSize));
    if (!file->writeBuffer) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Unable to take a write buffer for %s\n", path);
      close(fd);
      return false;
    }
    file->writeBuffer[0] = '\0';
  }
  // fd is set last, so the BBXFile shows an open descriptor only after every step has succeeded.
  file->fd = fd;
  return true;
}

}  // namespace

bool BBXFileInitWithPathMode(BBXFile* file, const char* path, bool append, bool bufferWrites) {
  return openRecordFile(file, path, append, false, bufferWrites);
}

// Appends and does not require a new file. Fatal exceptions open their file this way.
bool BBXFileInit(BBXFile* file, const char* path, bool bufferWrites) {
  return BBXFileInitWithPathMode(file, path, true, bufferWrites);
}

// O_EXCL fails if anything already exists at the path. The flag set also includes O_TRUNC.
bool BBXFileInitNew(BBXFile* file, const char* path, bool bufferWrites) {
  return openRecordFile(file, path, false, true, bufferWrites);
}

bool BBXFileSync(BBXFile* file) {
  if (BBXPointerIsAbsent(file) || file->fd < 0) return false;
  // Buffered bytes are flushed first so that fsync covers them. An unbuffered file goes straight
  // to fsync.
  const bool flushed = !file->bufferWrites || !file->writeBuffer || flushBuffer(file);
  return flushed && fsync(file->fd) == 0;
}

bool BBXFileCloseWithOffset(BBXFile* file, std::uint64_t* offset) {
  if (BBXPointerIsAbsent(file) || file->fd < 0) return false;
  bool flushed = true;
  // The flush result is kept and returned even if close succeeds, so lost buffered bytes show up
  // as false.
  if (file->bufferWrites && file->writeBuffer) {
    flushed = flushBuffer(file);
    free(file->writeBuffer);
    file->writeBuffer = nullptr;
  }
  // Stored after the flush, so it includes the buffered bytes that were written out.
  if (offset) *offset = file->bytesWritten;
  // On a failed close, fd still becomes -1 and the file can no longer be written.
  if (close(file->fd) != 0) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: Unable to close file %s\n", strerror(errno));
    file->fd = -1;
    return false;
  }
  file->fd = -1;
  file->collectionDepth = 0;
  file->needsComma = false;
  file->bufferWrites = false;
  file->writeBufferLength = 0;
  return flushed;
}

bool BBXFileClose(BBXFile* file) { return BBXFileCloseWithOffset(file, nullptr); }

bool BBXFileWriteWithLength(BBXFile* file, const void* bytes, std::size_t length) {
  if (BBXPointerIsAbsent(file) || file->fd < 0) return false;
  // Unbuffered files, or a buffer that was never taken, write straight to the descriptor.
  if (!file->bufferWrites || !file->writeBuffer) {
    if (!BBXFileWriteWithRetries(file->fd, bytes, length)) return false;
    file->bytesWritten += length;
    return true;
  }
  const auto* next = static_cast<const char*>(bytes);
  std::size_t remaining = length;
  bool ok = true;
  // Fills the buffer only to 999 bytes, keeping one byte for the terminating NUL, and flushes. For
  // example, with 990 buffered and 20 bytes to add, 9 bytes go in, the buffer is flushed, and 11
  // bytes remain.
  while (file->writeBufferLength + remaining >= kBBXFileWriteBufferSize) {
    const std::size_t piece = kBBXFileWriteBufferSize - 1 - file->writeBufferLength;
    memcpy(file->writeBuffer + file->writeBufferLength, next, piece);
    file->writeBufferLength += piece;
    next += piece;
    remaining -= piece;
    // A failed flush does not stop the loop; the rest is still buffered, and false is reported at
    // the end.
    ok = flushBuffer(file) && ok;
  }
  memcpy(file->writeBuffer + file->writeBufferLength, next, remaining);
  file->writeBufferLength += remaining;
  // Keeps writeBuffer NUL-terminated after every append.
  file->writeBuffer[file->writeBufferLength] = '\0';
  return ok;
}

// Unsigned values are decimal, or lowercase hex without a prefix when hex is set.
bool BBXFileWriteUInt64(BBXFile* file, std::uint64_t value, bool hex) {
  char buffer[21];
  const char* start = formatUnsigned(buffer, value, hex, false);
  return writeBytes(file, start, static_cast<std::size_t>(buffer + sizeof buffer - start));
}

bool BBXFileWriteInt64(BBXFile* file, std::int64_t value) {
  char buffer[21];
  const char* start = formatUnsigned(buffer, magnitude(value), false, value < 0);
  return writeBytes(file, start, static_cast<std::size_t>(buffer + sizeof buffer - start));
}

// The FD variants bypass BBXFile, so they neither buffer nor count bytes.
bool BBXFileFDWriteUInt64(int fd, std::uint64_t value, bool hex) {
  char buffer[21];
  const char* start = formatUnsigned(buffer, value, hex, false);
  return BBXFileWriteWithRetries(fd, start, static_cast<std::size_t>(buffer + sizeof buffer - start));
}

bool BBXFileFDWriteInt64(int fd, std::int64_t value) {
  char buffer[21];
  const char* start = formatUnsigned(buffer, magnitude(value), false, value < 0);
  return BBXFileWriteWithRetries(fd, start, static_cast<std::size_t>(buffer + sizeof buffer - start));
}

// --- Structure --------------------------------------------------------------------------------------

static bool openCollection(BBXFile* file, const char* bracket) {
  if (BBXPointerIsAbsent(file)) return false;
  // A collection that follows a sibling gets its comma here, for example each frame object after
  // the first in the frames array.
  if (file->needsComma && !writeBytes(file, ",", 1)) return false;
  if (!writeBytes(file, bracket, 1)) return false;
  // Inside a fresh collection no comma is due yet.
  file->collectionDepth += 1;
  file->needsComma = false;
  return true;
}

static bool closeCollection(BBXFile* file, const char* bracket) {
  if (BBXPointerIsAbsent(file)) return false;
  // The depth before closing decides the comma: closing a nested collection (depth above 1) leaves
  // a comma due for its next sibling, while closing the outermost leaves none.
  const std::int32_t depthBefore = file->collectionDepth;
  if (!writeBytes(file, bracket, 1)) return false;
  if (file->collectionDepth > 0) file->collectionDepth -= 1;
  file->needsComma = depthBefore > 1;
  return true;
}

// A section is "{" followed by its name as a key; its value is opened next by the caller.
bool BBXFileWriteSectionStart(BBXFile* file, const char* name) {
  if (!openCollection(file, "{")) return false;
  return BBXFileWriteHashKey(file, name);
}

bool BBXFileWriteSectionEnd(BBXFile* file) {
  if (!closeCollection(file, "}")) return false;
  // The next line must start without a comma, whatever closeCollection decided.
  file->needsComma = false;
  return writeBytes(file, "\n", 1);
}

bool BBXFileWriteHashStart(BBXFile* file) { return openCollection(file, "{"); }
bool BBXFileWriteHashEnd(BBXFile* file) { return closeCollection(file, "}"); }
bool BBXFileWriteArrayStart(BBXFile* file) { return openCollection(file, "["); }
bool BBXFileWriteArrayEnd(BBXFile* file) { return closeCollection(file, "]"); }

// Writes the comma for the previous entry, then the key and its colon; the value's writer sets
// needsComma again.
bool BBXFileWriteHashKey(BBXFile* file, const char* key) {
  if (BBXPointerIsAbsent(file) || BBXPointerIsAbsent(key)) return false;
  if (file->needsComma && !writeBytes(file, ",", 1)) return false;
  file->needsComma = false;
  return writeQuoted(file, key, strlen(key), true);
}

// --- Values -----------------------------------------------------------------------------------------

static bool endHashValue(BBXFile* file, bool ok) {
  // A failed value leaves needsComma false, so the comma for the next entry is not written.
  if (ok) file->needsComma = true;
  return ok;
}

bool BBXFileWriteHashEntryUint64(BBXFile* file, const char* key, std::uint64_t value) {
  return BBXFileWriteHashKey(file, key) && endHashValue(file, BBXFileWriteUInt64(file, value, false));
}

bool BBXFileWriteHashEntryInt64(BBXFile* file, const char* key, std::int64_t value) {
  return BBXFileWriteHashKey(file, key) && endHashValue(file, BBXFileWriteInt64(file, value));
}

// A null text writes null; an empty text writes "".
bool BBXFileWriteHashEntryString(BBXFile* file, const char* key, const char* text) {
  if (!text) return BBXFileWriteHashEntryNull(file, key);
  return BBXFileWriteHashEntryStringView(file, key, std::string_view(text));
}

bool BBXFileWriteHashEntryStringView(BBXFile* file, const char* key, std::optional<std::string_view> text) {
  if (!BBXFileWriteHashKey(file, key)) return false;
  // A nullopt text writes null.
  if (!text) return endHashValue(file, writeLiteral(file, "null"));
  return endHashValue(file, writeQuoted(file, text->data(), text->size(), false));
}

// Writes no key at all, and still returns true, for an absent or empty text.
bool BBXFileWriteHashEntryStringUnlessNilOrEmpty(BBXFile* file, const char* key, std::optional<std::string_view> text) {
  if (!text || text->empty()) return true;
  return BBXFileWriteHashEntryStringView(file, key, text);
}

// strlen limits the encoding to the bytes before the first NUL; use the Bytes variant for data
// that contains NUL bytes.
bool BBXFileWriteHashEntryHexEncodedString(BBXFile* file, const char* key, const char* text) {
  if (!text) return BBXFileWriteHashEntryNull(file, key);
  return BBXFileWriteHashEntryHexEncodedBytes(file, key, text, strlen(text));
}

bool BBXFileWriteHashEntryHexEncodedBytes(BBXFile* file, const char* key, const void* bytes, std::size_t length) {
  return BBXFileWriteHashKey(file, key) && endHashValue(file, writeHexQuoted(file, bytes, length));
}

bool BBXFileWriteHashEntryBoolean(BBXFile* file, const char* key, bool value) {
  return BBXFileWriteHashKey(file, key) && endHashValue(file, writeLiteral(file, value ? "true" : "false"));
}

bool BBXFileWriteHashEntryNull(BBXFile* file, const char* key) {
  return BBXFileWriteHashKey(file, key) && endHashValue(file, writeLiteral(file, "null"));
}

// Numbers in arrays are always decimal.
bool BBXFileWriteArrayEntryUint64(BBXFile* file, std::uint64_t value) {
  return !BBXPointerIsAbsent(file) && beginArrayEntry(file) && BBXFileWriteUInt64(file, value, false);
}

// A null text becomes the null literal in the array.
bool BBXFileWriteArrayEntryString(BBXFile* file, const char* text) {
  if (BBXPointerIsAbsent(file) || !beginArrayEntry(file)) return false;
  return text ? writeQuoted(file, text, strlen(text), false) : writeLiteral(file, "null");
}

bool BBXFileWriteArrayEntryHexEncodedString(BBXFile* file, const char* text) {
  if (BBXPointerIsAbsent(file) || !beginArrayEntry(file)) return false;
  return text ? writeHexQuoted(file, text, strlen(text)) : writeLiteral(file, "null");
}

// --- Reader -----------------------------------------------------------------------------------------

std::optional<std::vector<nlohmann::json>> BBXFileReadSections(const char* path, bool deleteIfUnreadable,
                                                               const BBXFileSectionMap& map, std::size_t limit) {
  if (BBXPointerIsAbsent(path)) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: input path is invalid\n");
    return std::nullopt;
  }
  std::string text;
  // Reads in pieces up to limit bytes; each piece is appended to one string.
  platform::BoundedFileReader reader(path, limit);
  const platform::PrivateFileStatus status = reader.read([&text](const std::uint8_t* bytes, std::size_t length) {
    text.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  });
  // Missing and Failed are not reported as refusals, but they still count as unreadable below.
  if (status != platform::PrivateFileStatus::Ok) {
    if (status != platform::PrivateFileStatus::Missing && status != platform::PrivateFileStatus::Failed)
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Refusing %s: %s\n", path,
                  platform::describePrivateFileStatus(status));
    // Deletes the file whatever the cause, including a file that is missing.
    if (deleteIfUnreadable) unlink(path);
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Unable to read file %s\n", path);
    return std::nullopt;
  }
  std::vector<nlohmann::json> sections;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    // When no newline is left, end is text.size() and start moves past the end, which ends the
    // loop; a last line without a newline is still parsed.
    start = end + 1;
    if (piece.empty()) continue;
    // allow_exceptions is false, so a broken or cut-off line yields a discarded value instead of
    // throwing.
    nlohmann::json value = nlohmann::json::parse(piece, nullptr, false);
    if (value.is_discarded()) continue;
    // A map that returns nullopt drops that line from the result.
    if (map) {
      std::optional<nlohmann::json> mapped = map(value);
      if (mapped) sections.push_back(std::move(*mapped));
    } else {
      sections.push_back(std::move(value));
    }
  }
  return sections;
}
