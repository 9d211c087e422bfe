// The stand-in status-item host, for end-to-end runs: zorvel-status-host [--no-watcher]
//
// Serves the status-item watcher and host on the session bus (DBUS_SESSION_BUS_ADDRESS) and prints
// one line per observation: "watcher" once it owns the watcher's name ("no-watcher" with
// --no-watcher, where it stands for a desktop without a host), "registered <service>",
// "properties Category=... IconPixmap=22x22,44x44", "menu <label>|<label>", "unregistered
// <service>", and the answers to commands. Commands, one per line on standard input, act on the
// item registered last:
//   activate X Y     Activate(X, Y)            secondary X Y   SecondaryActivate(X, Y)
//   menu <label>     click the menu entry      token <token>   ProvideXdgActivationToken
//   quit             stop
// Runs until "quit", SIGINT or SIGTERM; the end of standard input alone does not stop it.

#include <gio/gio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system/locks.h"
#include "support/status_item_host.h"

namespace {

platform::Mutex outputMutex;

void print(const std::string& line) {
  platform::MutexLock lock(outputMutex);
  std::cout << line << std::endl;
}

// Runs one command; false for "quit".
bool run(zorvel::test::StatusItemHost& host, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "quit") return false;
  if (command == "activate" || command == "secondary") {
    int x = 0, y = 0;
    if (!(words >> x >> y)) {
      print("error usage: " + command + " X Y");
    } else if (command == "activate") {
      host.activate(x, y);
    } else {
      host.secondaryActivate(x, y);
    }
  } else if (command == "menu") {
    std::string label;
    std::getline(words >> std::ws, label);
    if (!host.clickMenu(label)) print("error no menu entry \"" + label + "\"");
  } else if (command == "token") {
    std::string token;
    words >> token;
    host.provideActivationToken(token);
  } else if (!command.empty()) {
    print("error unknown command \"" + command + "\"");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool ownWatcherName = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-watcher") {
      ownWatcherName = false;
    } else {
      std::cerr << "usage: " << argv[0] << " [--no-watcher]\n";
      return 2;
    }
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    std::cerr << "no session bus: " << error->message << "\n";
    g_error_free(error);
    return 1;
  }
  // The signals that end the program are taken by sigwait below, in every thread.
  sigset_t endings;
  sigemptyset(&endings);
  sigaddset(&endings, SIGINT);
  sigaddset(&endings, SIGTERM);
  sigaddset(&endings, SIGUSR1);  // "quit"
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);

  // The host lives until the process ends: the reader of standard input may still use it.
  auto* host = new zorvel::test::StatusItemHost(address, ownWatcherName, &print);
  g_free(address);
  if (ownWatcherName && !host->ownsName()) _exit(1);  // another watcher is there ("error ..." said so)
  std::thread([host] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!run(*host, line)) {
        kill(getpid(), SIGUSR1);
        return;
      }
    }
  }).detach();
  int signal = 0;
  sigwait(&endings, &signal);
  {
    platform::MutexLock lock(outputMutex);
    std::cout.flush();
  }
  // Without waiting for the reader, nor for the host's thread: the bus sees the connection go.
  _exit(0);
}
