#pragma once

// Running the crash kit's child programs and asking gdb about their cores, for the crash tests.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zorvel::test {

// Whether this build runs under a sanitizer: crash tests skip there, because the sanitizers'
// own fault handlers, shadow memory and disabled core dumps change the crash path they test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Runs `program` with `arguments` in `folder` (its working folder, where a core lands) and waits;
// answers the wait status.
inline int runChild(const std::string& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& folder) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(120);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Why cores cannot be had here (a piped core pattern hands them to a service), or nothing.
inline std::optional<std::string> coresUnavailable() {
  const std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  if (!pattern.empty() && pattern[0] == '|') return "core dumps go to a helper program: " + pattern;
  if (access("/usr/bin/gdb", X_OK) != 0) return std::string("gdb is not installed");
  return std::nullopt;
}

// The core file a child left in `folder` ("core" or "core.<pid>").
inline std::optional<std::filesystem::path> findCore(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "core" || name.rfind("core.", 0) == 0) return entry.path();
  }
  return std::nullopt;
}

struct GdbFrame {
  std::uint64_t pc = 0;  // 0 for gdb's "<signal handler called>" frame
  std::string function;
};

// gdb's backtrace of the crashed thread of a core, frame by frame. Without the system libraries'
// separate debug files: from those gdb adds frames for tail calls (a jump leaves no return
// address), which no stack holds.
inline std::vector<GdbFrame> gdbBacktrace(const std::string& program, const std::filesystem::path& core) {
  const std::string command =
      "gdb -batch -nx -iex 'set debug-file-directory /nonexistent' -ex 'set print frame-info location-and-address' "
      "-ex 'set backtrace past-main on' -ex 'set backtrace past-entry on' -ex bt '" +
      program + "' '" + core.string() + "' 2>/dev/null";
  std::vector<GdbFrame> frames;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return frames;
  static const std::regex kFrame(R"(^#(\d+)\s+0x([0-9a-f]+) in ([^ ]+))");
  static const std::regex kSignal(R"(^#(\d+)\s+<signal handler called>)");
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    std::cmatch match;
    // gdb first prints the stop location as a frame 0 of its own: the backtrace starts again.
    if (std::strncmp(line, "#0 ", 3) == 0) frames.clear();
    if (std::regex_search(line, match, kFrame)) {
      frames.push_back({std::stoull(match[2].str(), nullptr, 16), match[3].str()});
    } else if (std::regex_search(line, match, kSignal)) {
      frames.push_back({0, "<signal handler called>"});
    }
  }
  pclose(pipe);
  return frames;
}

// Hexadecimal numbers, one per line.
inline std::vector<std::uint64_t> readHexLines(const std::filesystem::path& path) {
  std::vector<std::uint64_t> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) values.push_back(std::stoull(line, nullptr, 16));
  }
  return values;
}

}  // namespace zorvel::test
