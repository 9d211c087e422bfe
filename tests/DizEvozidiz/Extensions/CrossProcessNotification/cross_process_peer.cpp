// The other process of the cross-process notification tests: opens the database at argv[1] (with
// multi-process support where argv[3] is "multi-process"), registers the cross-process
// notification with the identifier argv[2], says "ready" and then obeys one command per line of
// its standard input, answering each on standard output:
//   write <key>      commits one row                               -> "wrote"
//   rollback <key>   writes one row, then rolls the transaction back -> "rolledback"
//   nochange         commits a read-write transaction that writes nothing -> "nochange"
//   quit             ends the program
// Every DizEvozidizModifiedExternallyNotification about its database prints "external".
// Commands run on the main queue, so the main run loop serves them and the notifications in order.
// With argv[3] "sqlite" it is another program on the file instead: it opens the file with SQLite
// alone, reads it once (holding it open as a connection in WAL mode does), says "ready" and waits
// for "quit".

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CrossProcessNotification/DizEvozidizCrossProcessNotification.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "";
  if ((argc != 3 && argc != 4) || (mode != "" && mode != "multi-process" && mode != "sqlite")) {
    std::fputs("usage: cross_process_peer <database> <identifier> [multi-process|sqlite]\n", stderr);
    return 2;
  }
  if (mode == "sqlite") {
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT count(*) FROM database2;", nullptr, nullptr, nullptr) != SQLITE_OK)
      return 3;
    say("ready");
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    }
    sqlite3_close(db);
    return 0;
  }
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = mode == "multi-process";
  auto database = DizEvozidiz::create(argv[1], options);
  if (!database) return 3;
  auto connection = database->newConnection();
  if (!database->registerExtension(DizEvozidizCrossProcessNotification::make(argv[2]), "crossProcess")) return 4;
  platform::NotificationCenter::defaultCenter()->addObserver(std::string(DizEvozidizModifiedExternallyNotification),
                                                             database, nullptr,
                                                             [](const platform::NotificationPtr&) { say("external"); });

  std::atomic<bool> quit{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      platform::DispatchQueue::main()->async([&, line] {
        std::string command = line.substr(0, line.find(' '));
        std::string key = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        bool ok = true;
        if (command == "write") {
          ok = connection->readWriteWithBlock(
              [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), key, "peer"); });
          say(ok ? "wrote" : "write failed");
        } else if (command == "rollback") {
          [[maybe_unused]] bool committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
            t.setObject(platform::Value("v"), key, "peer");
            t.rollback();
          });
          say("rolledback");
        } else if (command == "nochange") {
          ok = connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction&) {});
          say(ok ? "nochange" : "nochange failed");
        } else if (command == "quit") {
          quit = true;
        }
      });
      if (line == "quit") break;
    }
    platform::DispatchQueue::main()->async([&] { quit = true; });
  });
  say("ready");
  platform::runMainLoopUntil([&] { return quit.load(); }, 120);
  reader.join();
  return 0;
}
