#pragma once

// A German desktop's locale for tests of what a program writes and reads as text: German has a
// decimal comma, which printf, strtod and scanf take from LC_NUMERIC. Only C, C.UTF-8 and POSIX
// are installed on the test machines, so the locale is compiled into a folder of the test's own.
//
// Threads: setlocale and setenv change the whole process; both classes are made and ended while no
// other thread of the test reads the locale or the environment (ctest runs each test in a process
// of its own).

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace zorvel::test {

// German, made for this process and the programs it starts (a PostgreSQL server, the program under
// test) as a desktop set to German has it: the system's definition of de_DE (the package "locales") compiled by
// localedef into `folder`, no root needed, which LOCPATH names while this lives.
class GermanLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  explicit GermanLocale(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("LOCPATH")) old_ = old;
    std::filesystem::create_directories(folder);
    const std::string log = (folder / "localedef.log").string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / kName).string() + "' >'" + log + "' 2>&1";
    // Its status is not read: localedef ends with 1 for a mere warning, the locale made.
    static_cast<void>(std::system(command.c_str()));
    setenv("LOCPATH", folder.c_str(), 1);
    if (!std::filesystem::exists(folder / kName / "LC_MESSAGES")) {
      std::ifstream file(log);
      failure_ = "localedef made no de_DE.UTF-8 (is the package \"locales\" installed?): " +
                 std::string(std::istreambuf_iterator<char>(file), {});
    }
  }
  ~GermanLocale() {
    if (old_)
      setenv("LOCPATH", old_->c_str(), 1);
    else
      unsetenv("LOCPATH");
  }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;

  // Empty when the locale was made; else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::optional<std::string> old_;
  std::string failure_;
};

// This process's locale, every category, while this lives, as the toolkit sets a desktop program's
// from the desktop's at its start ("C": as a program that sets none). Set while no other thread of
// the test reads it (between requests).
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    set_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ProcessLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  ProcessLocale(const ProcessLocale&) = delete;
  ProcessLocale& operator=(const ProcessLocale&) = delete;
  bool isSet() const { return set_; }

 private:
  std::string old_;
  bool set_ = false;
};

// Runs `body` twice, with this process's locale first the C locale, then German (as each desktop
// has it), a trace naming the one in force. Fails the test when German cannot be made.
template <class Body>
void inCAndGermanLocales(Body&& body) {
  const TempDir folder("german-locale");
  const GermanLocale german(folder / "locale");
  ASSERT_EQ(german.failure(), "");
  for (const char* name : {"C", GermanLocale::kName}) {
    SCOPED_TRACE(name);
    const ProcessLocale desktop(name);
    ASSERT_TRUE(desktop.isSet());
    body();
  }
}

}  // namespace zorvel::test
