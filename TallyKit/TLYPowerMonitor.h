#pragma once

// The system's low-power switch, as the analytics kit follows it: GLib's power profile monitor
// (GPowerProfileMonitor), which on a desktop reads power-profiles-daemon's active profile over the
// system bus (net.hadess.PowerProfiles) and reports "power-saver" as the power saver being on. It
// stands for the thermal state of the original design: while it is on, uploads take the
// low-power timeout.
//
// The monitor reports through GLib's default main context: `changed(powerSaverEnabled)` runs on
// the main thread while its loop runs, once when the monitor first learns that the power saver is
// on, and on every change after that. Without power-profiles-daemon (or a system bus) nothing is
// reported and the power saver counts as off.
//
// Threads: made and dropped on any thread; after the drop `changed` is not called again (a call
// under way on the main thread may finish).

#include <functional>
#include <memory>

class TLYPowerMonitor {
 public:
  static std::unique_ptr<TLYPowerMonitor> make(std::function<void(bool powerSaverEnabled)> changed);
  ~TLYPowerMonitor();
  TLYPowerMonitor(const TLYPowerMonitor&) = delete;
  TLYPowerMonitor& operator=(const TLYPowerMonitor&) = delete;

  bool powerSaverEnabled() const;

  struct Handler;

 private:
  TLYPowerMonitor() = default;
  void* monitor_ = nullptr;  // GPowerProfileMonitor, one reference
  unsigned long handlerId_ = 0;
};
