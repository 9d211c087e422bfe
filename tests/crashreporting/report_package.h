#pragma once

// Reading report packages back in tests: gunzip and a strict multipart/form-data parser.

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_text.h"

namespace zorvel::test {

// The bytes of a complete gzip stream; nullopt when it is not one (bad header, bad checksum, cut
// short, or bytes after it).
inline std::optional<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  bool complete = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

struct MultipartPart {
  std::string name;
  std::optional<std::string> fileName;
  std::string contentType;
  std::string content;
};

// The parts of a body written as "MIME-Version: 1.0\r\n", parts "--<boundary>\r\n<headers>\r\n\r\n
// <content>\r\n", and "--<boundary>--\r\n"; nullopt when the body does not have exactly that form.
inline std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, const std::string& boundary) {
  constexpr std::string_view header = "MIME-Version: 1.0\r\n";
  if (!body.starts_with(header)) return std::nullopt;
  body.remove_prefix(header.size());
  const std::string delimiter = "--" + boundary;
  const std::string footer = delimiter + "--\r\n";
  std::vector<MultipartPart> parts;
  while (!body.starts_with(footer)) {
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    body.remove_prefix(delimiter.size() + 2);
    std::size_t headersEnd = body.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) return std::nullopt;
    std::string_view headers = body.substr(0, headersEnd + 2);
    body.remove_prefix(headersEnd + 4);
    std::size_t contentEnd = body.find("\r\n" + delimiter);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    part.content = std::string(body.substr(0, contentEnd));
    body.remove_prefix(contentEnd + 2);
    auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      std::string marker = std::string(key) + "=\"";
      std::size_t at = headers.find(marker);
      if (at == std::string_view::npos) return std::nullopt;
      std::size_t start = at + marker.size();
      return std::string(headers.substr(start, headers.find('"', start) - start));
    };
    // "name=" also matches inside "filename=": take the one after "form-data; ".
    std::size_t nameAt = headers.find("form-data; name=\"");
    if (nameAt == std::string_view::npos) return std::nullopt;
    std::size_t nameStart = nameAt + 17;
    part.name = std::string(headers.substr(nameStart, headers.find('"', nameStart) - nameStart));
    part.fileName = quoted("filename");
    std::size_t typeAt = headers.find("Content-Type: ");
    if (typeAt != std::string_view::npos) {
      std::size_t start = typeAt + 14;
      part.contentType = std::string(headers.substr(start, headers.find("\r\n", start) - start));
    }
    parts.push_back(std::move(part));
  }
  if (body.size() != footer.size()) return std::nullopt;
  return parts;
}

}  // namespace zorvel::test
