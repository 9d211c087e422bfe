#pragma once

// The analytics kit's console: debug messages, written to the system log only while the kit's
// debug mode is on (set at start from the SDK host's debug flag). log() prefixes "[Tally] ",
// logWithLabel() "[Tally:<label>] ". Messages that must always appear (the attribute limits of
// events) go through TLYSystemLog instead, which is never gated.
//
// Threads: any thread; the debug mode is atomic.

#include <atomic>
#include <string_view>

class TLYLogger {
 public:
  static TLYLogger& sharedLogger();

  bool debugMode() const { return debugMode_.load(std::memory_order_relaxed); }
  void setDebugMode(bool debugMode) { debugMode_.store(debugMode, std::memory_order_relaxed); }

  void log(std::string_view message) const;
  void logWithLabel(std::string_view label, std::string_view message) const;

 private:
  TLYLogger() = default;
  std::atomic<bool> debugMode_{false};
};

// Straight to the system log, whatever the debug mode.
void TLYSystemLog(std::string_view message);
