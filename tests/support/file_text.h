#pragma once

// A file's bytes, for tests and benchmarks that check what was written (header-only, so that it
// needs nothing the benchmarks do not link).
//
// Failure: a file that cannot be opened reads as empty.
// Threads: none of its own; any thread.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zorvel::test {

inline std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zorvel::test
