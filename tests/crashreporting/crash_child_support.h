#pragma once

// Running the crash kit's child programs, alone or under gdb, for the crash tests.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/sanitizers.h"

namespace zorvel::test {

// Crash tests skip under a sanitizer (kUnderSanitizer, tests/support/sanitizers.h): the sanitizers'
// own fault handlers, shadow memory and disabled core dumps change the crash path they test.

// In a forked child: runs `program` with the arguments in `folder`, never returning (exit status
// 120 when the folder cannot be entered, 121 when the program cannot be started).
[[noreturn]] inline void execInFolder(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::filesystem::path& folder) {
  if (chdir(folder.c_str()) != 0) _exit(120);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(121);
}

// Runs `program` with `arguments` in `folder` (its working folder, where a core lands) and waits;
// answers the wait status.
inline int runChild(const std::string& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& folder) {
  const pid_t child = fork();
  if (child == 0) {
    execInFolder(program, arguments, folder);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Why gdb cannot be run here (it is not installed), or nothing.
inline std::optional<std::string> gdbUnavailable() {
  if (std::system("gdb --version >/dev/null 2>&1") != 0) return std::string("gdb is not installed");
  return std::nullopt;
}

// Whether this is a CI run (the CI variable set): there, a comparison with gdb must not be skipped.
inline bool runningOnCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

struct GdbFrame {
  std::uint64_t pc = 0;  // 0 for gdb's "<signal handler called>" frame
  std::string function;
  std::string file;  // with debug information: the source file and line ("... at <file>:<line>")
  unsigned line = 0;
};

struct GdbRun {
  std::vector<GdbFrame> frames;  // the backtrace at the first stop
  std::string output;            // everything gdb printed
  int terminatingSignal = 0;     // the signal the program died of, or 0
};

// One line of gdb's backtrace: "#<n>  0x<pc> in <function> ..." or "#<n>  <signal handler called>".
inline bool parseGdbFrame(const std::string& line, GdbFrame* frame) {
  std::size_t at = 0;
  if (line.empty() || line[at++] != '#') return false;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  while (at < line.size() && line[at] == ' ') ++at;
  const std::string rest = line.substr(at);
  if (rest.rfind("<signal handler called>", 0) == 0) {
    *frame = {0, "<signal handler called>", "", 0};
    return true;
  }
  if (rest.rfind("0x", 0) != 0) return false;
  char* end = nullptr;
  const std::uint64_t pc = std::strtoull(rest.c_str() + 2, &end, 16);
  const std::string after = end;
  if (after.rfind(" in ", 0) != 0) return false;
  // The name ends where the arguments begin. While the language gdb guessed at the stop is C (the
  // program stopped in the C library), it names a C++ function by its whole signature
  // ("chain5(int) (value=3)"): the parameter list is not part of the name. A function it cannot
  // name has an empty name ("in  () at libc.so.6").
  std::string function = after.substr(4);
  std::size_t nameEnd = function.find(" (");
  if (nameEnd == std::string::npos) nameEnd = function.find(' ');
  function = function.substr(0, nameEnd);
  if (const std::size_t parameters = function.find('('); parameters != std::string::npos && parameters > 0)
    function.erase(parameters);
  if (function.empty()) function = "??";
  *frame = {pc, function, "", 0};
  const std::size_t source = after.rfind(" at ");
  const std::size_t colon = after.rfind(':');
  if (source != std::string::npos && colon != std::string::npos && colon > source + 4) {
    frame->file = after.substr(source + 4, colon - source - 4);
    frame->line = static_cast<unsigned>(std::strtoul(after.c_str() + colon + 1, nullptr, 10));
  }
  return true;
}

namespace detail {

// Runs gdb attached to `pid`, in `folder`: gdb resumes the program, stops at the first `signal`, prints the backtrace
// of the thread that received it, then lets the program go on (the signal reaches the program's own handlers, every
// other signal passes silently) to its end. Without the system libraries' separate debug files
// (separate debug files are looked up under `debugFolder` only): from those gdb adds frames for
// tail calls (a jump leaves no return address), which no stack holds.
inline GdbRun runGdb(pid_t pid, const std::filesystem::path& folder, const char* signal,
                     const std::string& debugFolder = "/nonexistent") {
  std::vector<std::string> command = {"gdb",
                                      "-batch",
                                      "-nx",
                                      "-iex",
                                      "set debug-file-directory " + debugFolder,
                                      "-iex",
                                      "set disable-randomization off"};
  const std::vector<std::string> steps = {"set print frame-info location-and-address", "set backtrace past-main on",
                                          "set backtrace past-entry on", "handle all nostop noprint pass",
                                          std::string("handle ") + signal + " stop print pass", "continue", "bt",
                                          // Into the handler, through a fault that recurs once the
                                          // handler returns, to the end.
                                          "continue", "continue", "continue"};
  for (const auto& step : steps) {
    command.push_back("-ex");
    command.push_back(step);
  }
  command.push_back("-p");
  command.push_back(std::to_string(pid));
  GdbRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(120);
    std::vector<char*> argv;
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    execvp("gdb", argv.data());
    _exit(121);
  }
  close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);

  std::istringstream lines(run.output);
  bool inBacktrace = false, backtraceDone = false;
  for (std::string line; std::getline(lines, line);) {
    if (!backtraceDone && line.rfind("#0 ", 0) == 0) inBacktrace = true;
    if (!inBacktrace) continue;
    GdbFrame frame;
    if (parseGdbFrame(line, &frame)) {
      run.frames.push_back(frame);
    } else {
      inBacktrace = false;
      backtraceDone = true;
    }
  }
  return run;
}

}  // namespace detail

// Starts `program` with `arguments` in `folder`, waits until it writes "ready" on its standard
// output (it has started the crash kit, which installs no handlers under a debugger, and lets any
// process trace it), attaches gdb to it (see detail::runGdb); the program waits to be traced
// (waitToBeTraced) before it crashes. No core file is needed. The program's end comes from its wait
// status: gdb's report of it is unreliable once threads die.
inline GdbRun attachGdbWhenReady(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::filesystem::path& folder, const char* signal,
                                 const std::string& debugFolder = "/nonexistent") {
  GdbRun run;
  int ready[2];
  if (pipe(ready) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    dup2(ready[1], STDOUT_FILENO);
    execInFolder(program, arguments, folder);
  }
  close(ready[1]);
  std::string line;
  for (char c; read(ready[0], &c, 1) == 1 && c != '\n';) line += c;
  if (line == "ready") {
    run = detail::runGdb(child, folder, signal, debugFolder);
  } else {
    kill(child, SIGKILL);
    run.output = "the program did not get ready: \"" + line + "\"";
  }
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.terminatingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

// For a child program: lets any process trace this one (under Yama's restrictions), says "ready"
// on standard output, and waits (at most 20 seconds, then exits with status 6) until a debugger
// has attached.
inline void waitToBeTraced() {
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  (void)!write(STDOUT_FILENO, "ready\n", 6);
  for (int i = 0; i < 4000; ++i) {
    char status[4096];
    const int fd = open("/proc/self/status", O_RDONLY);
    const ssize_t length = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0) close(fd);
    if (length > 0) {
      status[length] = 0;
      const char* tracer = strstr(status, "TracerPid:");
      if (tracer && atoi(tracer + 10) != 0) return;
    }
    usleep(5'000);
  }
  _exit(6);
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
