// One of several store processes on one file, for the concurrent-opening tests:
//   concurrent_writer_peer <database> <tag> <commits> <rowBytes> [alone]
// says "ready", waits for a line "go" on its standard input, then opens the store at <database> with
// multi-process support (without it where "alone" follows), without waiting for the disk (a
// checkpoint that leaves more than 16 kB in the WAL truncates it, so that the WAL restarts again and
// again), commits <commits> rows "<tag>-<n>" of <rowBytes> bytes each, one per transaction, into the
// collection "peer", says "refused key <key>" for each commit that did not commit, then
// "refused <count>" and "done", and ends once the store has closed. Every message the store logs is
// said as "log <flag> <text>" (flag 1: error, 2: warning). Exit status 3: the store did not open
// ("open failed" said); 4: it did not close.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "logging/log.h"
#include "platform/system/locks.h"
#include "support/database_closing.h"

namespace {

// Keeps the lines of the logging threads and the main one whole on standard output.
platform::Mutex sayMutex;

void say(const std::string& line) {
  platform::MutexLock lock(sayMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Says every message logged, on one line each.
class SayingLogger : public LGLogger {
 public:
  void logMessage(const LGLogMessagePtr& message) override {
    std::string text = message->message();
    for (char& c : text)
      if (c == '\n') c = ' ';
    say("log " + std::to_string(message->flag()) + " " + text);
  }
  std::shared_ptr<LGLogFormatter> logFormatter() override { return nullptr; }
  void setLogFormatter(std::shared_ptr<LGLogFormatter>) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "alone")) {
    std::fputs("usage: concurrent_writer_peer <database> <tag> <commits> <rowBytes> [alone]\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const std::string tag = argv[2];
  const int commits = std::stoi(argv[3]);
  const std::size_t rowBytes = std::stoul(argv[4]);
  LGLog::addLogger(std::make_shared<SayingLogger>());
  say("ready");
  for (std::string line; std::getline(std::cin, line);)
    if (line == "go") break;

  DizEvozidizOptions options;
  options.enableMultiProcessSupport = argc == 5;
  options.aggressiveWALTruncationSize = 16 * 1024;
  options.pragmaSynchronous = 0;  // the disk is not under test
  DizEvozidiz::Ptr database = DizEvozidiz::create(path, options);
  if (!database) {
    say("open failed");
    return 3;
  }
  int refused = 0;
  {
    DizEvozidizConnection::Ptr connection = database->newConnection();
    std::vector<std::uint8_t> bytes(rowBytes, std::uint8_t(tag.empty() ? 0 : tag[0]));
    for (int n = 0; n < commits; ++n) {
      const std::string key = tag + "-" + std::to_string(n);
      bytes[0] = std::uint8_t(n);
      const bool committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value::data(bytes.data(), bytes.size()), key, "peer");
      });
      if (!committed) {
        ++refused;
        say("refused key " + key);
      }
    }
  }
  say("refused " + std::to_string(refused));
  const bool closed = zorvel::test::releaseUntilClosed(
      path, [&] { database.reset(); }, 60);
  LGLog::flushLog();
  say("done");
  return closed ? 0 : 4;
}
