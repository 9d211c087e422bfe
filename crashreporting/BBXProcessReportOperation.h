#pragma once

// Processing of one stored report before it is packaged: its image record is read, then every
// crash record ("mach_exception.bbxrecord", "exception.bbxrecord", "signal.bbxrecord", in that
// order) that exists is symbolicated (BBXSymbolication.h) into "<record>.symbolicated" beside it,
// in the report's folder. Nothing else in the folder changes.
//
// Failure: without a readable image record (missing, empty, no line that parses) nothing is
// symbolicated and the report goes on unchanged; a crash record without threads yields no output
// file; a record file that is empty or garbage is skipped with a line in the console log. Nothing
// throws.
//
// Threads: main() runs on the calling thread (the reports controller's work), one report at a time.

#include <memory>
#include <optional>
#include <string>

#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXSymbolResolver.h"
#include "crashreporting/BBXSymbolication.h"
#include "platform/services/operation_queue.h"

class BBXProcessReportOperation final : public platform::Operation {
  ZORVEL_CLASS(BBXProcessReportOperation, platform::Operation)

 public:
  // `resolver` null: a new one.
  static std::shared_ptr<BBXProcessReportOperation> make(BBXInternalReportPtr report,
                                                         BBXSymbolResolverPtr resolver = nullptr);

  const BBXInternalReportPtr& report() const { return report_; }
  const BBXSymbolResolverPtr& symbolResolver() const { return symbolResolver_; }
  std::string binaryImagePath() const;
  void main() override;

  // The "threads" of the record's first section that has them, as frames; nullopt when none.
  static std::optional<BBXThreadArray> threadArrayFromFile(const std::string& path);
  // Symbolicates one crash record into "<path>.symbolicated"; false when it has no threads or the
  // output could not be written.
  [[nodiscard]] static bool symbolicateFile(const std::string& path, const BBXSymbolResolverPtr& resolver);

 private:
  BBXProcessReportOperation() = default;

  BBXInternalReportPtr report_;
  BBXSymbolResolverPtr symbolResolver_;
};
