#include "crashreporting/BBXSDKLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

#include "crashreporting/BBXContextInternal.h"
#include "platform/services/private_files.h"

namespace {

// The log's own write loop: it must not log its failures (that would write to the log again).
void writeQuietly(int fd, const char* bytes, std::size_t length) {
  for (int attempt = 0; length > 0 && attempt < 50; ++attempt) {
    const ssize_t written = write(fd, bytes, length);
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

// One message's bytes, gathered on the stack and written when the buffer fills and at the end, so
// that a message costs one write(2) instead of one per character.
class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  ~MessageWriter() { flush(); }

  void put(const char* bytes, std::size_t length) {
    while (length > 0) {
      if (used_ == sizeof buffer_) flush();
      const std::size_t room = sizeof buffer_ - used_;
      const std::size_t n = length < room ? length : room;
      for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = bytes[i];
      used_ += n;
      bytes += n;
      length -= n;
    }
  }
  void putText(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    put(text, length);
  }
  void putNumber(std::uint64_t value, bool hex, bool negative) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const unsigned base = hex ? 16 : 10;
    char digits[21];
    char* p = digits + sizeof digits;
    do {
      *--p = kDigits[value % base];
      value /= base;
    } while (value != 0);
    if (negative) *--p = '-';
    put(p, static_cast<std::size_t>(digits + sizeof digits - p));
  }
  void flush() {
    writeQuietly(fd_, buffer_, used_);
    used_ = 0;
  }

 private:
  int fd_;
  std::size_t used_ = 0;
  char buffer_[512];
};

// Opens "sdk.log" once; a concurrent opener that loses the race closes its descriptor.
int logDescriptor(BBXWritableContext* writable, const char* path) {
  int fd = writable->logFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  // Never appended through a link (or into a FIFO) planted in the log's place.
  const int opened = platform::openFileForWriting(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (opened < 0) return -1;
  int expected = -1;
  if (writable->logFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  close(opened);
  return expected;
}

}  // namespace

void BBXSDKFileLog(int level, const char* format, ...) {
  BBXReadOnlyContext* readOnly = bbx_detail::gReadOnlyContext.load(std::memory_order_acquire);
  BBXWritableContext* writable = bbx_detail::gWritableContext.load(std::memory_order_acquire);
  if (!readOnly || !writable || BBXPointerIsAbsent(readOnly->logPath) || BBXPointerIsAbsent(format)) return;
  if (level < writable->logLevel) return;
  const int fd = logDescriptor(writable, readOnly->logPath);
  if (fd < 0) return;

  MessageWriter out(fd);
  va_list arguments;
  va_start(arguments, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      // The literal text up to the next directive goes in as one run.
      const char* run = p;
      while (p[1] != '\0' && p[1] != '%') ++p;
      out.put(run, static_cast<std::size_t>(p - run + 1));
      continue;
    }
    ++p;
    switch (*p) {
      case 'd': {
        const std::int64_t value = va_arg(arguments, std::int32_t);
        out.putNumber(static_cast<std::uint64_t>(value < 0 ? -value : value), false, value < 0);
        break;
      }
      case 'u':
        out.putNumber(va_arg(arguments, std::uint32_t), false, false);
        break;
      case 'x':
        out.putNumber(va_arg(arguments, std::uint32_t), true, false);
        break;
      case 'p':
        out.putText("0x");
        out.putNumber(reinterpret_cast<std::uintptr_t>(va_arg(arguments, void*)), true, false);
        break;
      case 's': {
        const char* text = va_arg(arguments, const char*);
        out.putText(text ? text : "(null)");
        break;
      }
      default:
        out.put(p - 1, 2);
        break;
    }
  }
  va_end(arguments);
}
