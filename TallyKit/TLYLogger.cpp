/*
 * Formats kit messages with a "[Tally] " or "[Tally:<label>] " prefix and writes them to the
 * console only in debug mode; TLYSystemLog bypasses both.
 */
#include "TallyKit/TLYLogger.h"

#include <string>

#include "platform/system/console.h"

TLYLogger& TLYLogger::sharedLogger() {
  static TLYLogger* logger = new TLYLogger;  // lives until the process ends
  return *logger;
}

void TLYLogger::log(std::string_view message) const {
  if (!debugMode()) return;
  platform::consoleLog("[Tally] " + std::string(message));
}

void TLYLogger::logWithLabel(std::string_view label, std::string_view message) const {
  if (!debugMode()) return;
  platform::consoleLog("[Tally:" + std::string(label) + "] " + std::string(message));
}

// Unprefixed, and written even when debug mode is off.
void TLYSystemLog(std::string_view message) { platform::consoleLog(message); }
