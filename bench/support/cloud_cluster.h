#pragma once

// The cloud benchmarks' throwaway PostgreSQL cluster: started in a temporary folder with the tests'
// cluster script (ZORVEL_CLOUD_CLUSTER_SCRIPT, defined by bench/CMakeLists.txt for the programs that
// use it), with one application user "bench" whose connection string the benchmark's clients use.
//
// Failure: start() says what went wrong on standard error, or on standard output that the
// benchmark is skipped when PostgreSQL is not installed; stop() says on standard error when the
// script did not stop the cluster cleanly.
// Threads: the benchmark program's main thread.

#include <libpq-fe.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/compare.h"
#include "tests/support/temp_dir.h"

#ifndef ZORVEL_CLOUD_CLUSTER_SCRIPT
#error "ZORVEL_CLOUD_CLUSTER_SCRIPT names the cluster script (see bench/CMakeLists.txt)"
#endif

namespace zorvel::bench {

class ThrowawayCluster {
 public:
  // `program` names the benchmark in its messages; the folder is "<folderPrefix>-XXXXXX".
  ThrowawayCluster(std::string program, std::string folderPrefix)
      : program_(std::move(program)), folderPrefix_(std::move(folderPrefix)) {}
  ~ThrowawayCluster() { stop(); }
  ThrowawayCluster(const ThrowawayCluster&) = delete;
  ThrowawayCluster& operator=(const ThrowawayCluster&) = delete;

  // Starts the cluster and adds the user "bench"; true when both worked. `notInstalled` tells that
  // no cluster could be had at all (PostgreSQL is not installed): the benchmark is skipped.
  [[nodiscard]] bool start(bool& notInstalled) {
    notInstalled = false;
    folder_.emplace(folderPrefix_);
    info_ = folder_->file("cluster.info");
    const std::string command = "bash '" ZORVEL_CLOUD_CLUSTER_SCRIPT "' start '" + info_ + "' >&2";
    const int status = std::system(command.c_str());
    if (status != 0) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        std::printf("%s: skipped, PostgreSQL is not installed\n", program_.c_str());
        notInstalled = true;
        return false;
      }
      std::fprintf(stderr, "%s: FAILED: the throwaway PostgreSQL cluster did not start\n", program_.c_str());
      return false;
    }
    auto info = readInfo();
    const std::string base = "host=" + info["host"] + " port=" + info["port"] + " dbname=postgres";
    PGconn* admin = PQconnectdb((base + " user=" + info["admin_user"] + " password=" + info["admin_password"]).c_str());
    bool added = false;
    if (PQstatus(admin) == CONNECTION_OK) {
      PGresult* result = PQexec(admin, "SELECT zorvel_cloud.add_user('bench')");
      added = PQresultStatus(result) == PGRES_TUPLES_OK;
      PQclear(result);
      // Its password as psql's \password gives one: only the hash goes to the server.
      char* hash = added ? PQencryptPasswordConn(admin, "bench-password", "bench", "scram-sha-256") : nullptr;
      added = hash != nullptr;
      if (hash) {
        result = PQexec(admin, (std::string("ALTER ROLE bench PASSWORD '") + hash + "'").c_str());
        added = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        PQfreemem(hash);
      }
    }
    if (!added) std::fprintf(stderr, "%s: the user could not be added: %s", program_.c_str(), PQerrorMessage(admin));
    PQfinish(admin);
    if (!added) return false;
    userConnection_ = base + " user=bench password=bench-password";
    return true;
  }

  // The user's connection string (empty until start() has worked).
  const std::string& userConnection() const { return userConnection_; }

  // The temporary folder, for what the benchmark keeps beside the cluster (only after start()).
  const std::filesystem::path& folder() const { return folder_->path(); }

  // Stops the cluster (when start() ran) and removes the folder; does nothing the second time.
  void stop() {
    if (!info_.empty()) {
      const std::string command = "bash '" ZORVEL_CLOUD_CLUSTER_SCRIPT "' stop '" + info_ + "' >&2";
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "%s: the cluster did not stop cleanly\n", program_.c_str());
      }
      info_.clear();
    }
    folder_.reset();
  }

 private:
  // The script's "key=value" lines.
  std::map<std::string, std::string> readInfo() const {
    std::map<std::string, std::string> values;
    std::ifstream file(info_);
    std::string line;
    while (std::getline(file, line)) {
      if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  std::string program_;
  std::string folderPrefix_;
  std::optional<zorvel::test::TempDir> folder_;
  std::string info_;
  std::string userConnection_;
};

// Runs the benchmarks and their comparisons when `setUp` (which sets `skipped` when PostgreSQL is
// not installed) succeeded. When it did not, nothing could be measured: status 1 with a line on
// standard error naming `program`, or 0 when the benchmarks were only skipped.
inline int runAfterClusterSetUp(int argc, char** argv, const char* program, bool (*setUp)(bool& skipped),
                                const std::vector<Comparison>& comparisons) {
  bool skipped = false;
  if (setUp(skipped)) return runAndCompare(argc, argv, comparisons);
  if (skipped) return 0;
  std::fprintf(stderr, "%s: FAILED: the benchmarks' setup did not complete\n", program);
  return 1;
}

}  // namespace zorvel::bench
