/*
 * Runs this test binary again as a child through /proc/self/exe with a gtest filter, handing it
 * the pipe's write end in an environment variable. The parent reads newline-ended reports until
 * enough have come, kills the child with SIGKILL, drains what is left, and parses the last
 * complete line as a number.
 */
#include "support/killed_writer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zorvel::test {

KilledWriter runAndKillWriter(const std::string& gtestFilter,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::string& fdVariable, int reportsBeforeKill,
                              const std::function<void(pid_t writer)>& beforeKill) {
  KilledWriter result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const std::string filter = "--gtest_filter=" + gtestFilter;
  const pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) {
    // The write end stays open through exec, since the pipe was made without close-on-exec.
    close(fds[0]);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    setenv(fdVariable.c_str(), std::to_string(fds[1]).c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), nullptr);
    // Reached only when exec fails; _Exit skips the exit handlers and buffers copied from the
    // parent.
    std::_Exit(127);
  }
  // The parent must close its write end, or read would never see the pipe's end once the child is
  // gone.
  close(fds[1]);

  std::string received;
  char buffer[4096];
  // Counts every newline received so far; a read of zero (pipe closed) or an error ends the wait
  // early.
  while (std::count(received.begin(), received.end(), '\n') < reportsBeforeKill) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  if (beforeKill) beforeKill(child);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  result.killed = WIFSIGNALED(status);
  // After the child is reaped, reads to the end, so reports written past the threshold still
  // count.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);

  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
    result.lastReported = std::stol(received.substr(start, end - start));
  return result;
}

}  // namespace zorvel::test
