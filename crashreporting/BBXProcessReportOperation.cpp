/*
 * Symbolicates the crash records of one stored report. make() pairs the report with a symbol
 * resolver. main() loads the report's binary images into that resolver, then visits each
 * symbolicatable record path the report names. For each record that exists on disk,
 * symbolicateFile() reads its thread stacks into one shared thread array, runs symbolication,
 * demangling and serialization over that same array in that order, and writes the result beside
 * the record under a ".symbolicated" suffix. Images must be loaded before any record is processed;
 * main() returns early otherwise.
 */
#include "crashreporting/BBXProcessReportOperation.h"

#include <unistd.h>

#include "crashreporting/BBXFile.h"
#include "platform/system/console.h"

std::shared_ptr<BBXProcessReportOperation> BBXProcessReportOperation::make(BBXInternalReportPtr report,
                                                                           BBXSymbolResolverPtr resolver) {
  auto operation = platform::make<BBXProcessReportOperation>();
  operation->report_ = std::move(report);
  // A null resolver is replaced by a fresh one, so main() and symbolicateFile() can use
  // symbolResolver_ without checking it; report_ may still be null.
  operation->symbolResolver_ = resolver ? std::move(resolver) : BBXSymbolResolver::make();
  return operation;
}

std::string BBXProcessReportOperation::binaryImagePath() const {
  return report_ ? report_->binaryImagePath() : std::string();
}

void BBXProcessReportOperation::main() {
  // The null report is tested first, so the resolver never sees the empty image path. Without
  // loaded images no record is processed and no output file is written.
  if (!report_ || !symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
  const BBXSymbolResolverPtr& resolver = symbolResolver_;
  report_->enumerateSymbolicatableFilesInContent([&resolver](const std::string& path) {
    // A failure on one record is logged and does not stop the records after it.
    if (access(path.c_str(), F_OK) != 0) return;  // this kind of crash did not happen
    if (!symbolicateFile(path, resolver)) {
      platform::consoleLog("[Blackbox:Crash] Unable to symbolicate " + path);
    }
  });
}

std::optional<BBXThreadArray> BBXProcessReportOperation::threadArrayFromFile(const std::string& path) {
  std::optional<std::vector<nlohmann::json>> sections =
      BBXFileReadSections(path.c_str(), false, [](const nlohmann::json& section) -> std::optional<nlohmann::json> {
        if (!section.is_object()) return std::nullopt;
        auto threads = section.find("threads");
        if (threads == section.end()) return std::nullopt;
        return *threads;
      });
  // Either the file could not be read or no section yielded a "threads" value; when several do,
  // only the first is used.
  if (!sections || sections->empty()) {
    platform::consoleLog("[Blackbox:Crash] Skipping record file without threads " + path);
    return std::nullopt;
  }
  const nlohmann::json& threads = sections->front();
  if (!threads.is_array()) {
    platform::consoleLog("[Blackbox:Crash] Skipping record file whose threads are not a list " + path);
    return std::nullopt;
  }
  BBXThreadArray array;
  for (const nlohmann::json& thread : threads) {
    // A thread that cannot be read stays as an empty one, so later threads keep their places.
    std::vector<BBXStackFrame>& frames = array.emplace_back();
    if (!thread.is_object()) continue;
    auto stacktrace = thread.find("stacktrace");
    if (stacktrace == thread.end() || !stacktrace->is_array()) continue;
    // Only non-negative integers become frames. An unsigned JSON number is taken directly, and a
    // signed one such as 4096 is cast after the sign check. Values such as -1, 1.5 or "0x10" are
    // dropped, which shortens only that thread's frame list.
    for (const nlohmann::json& address : *stacktrace) {
      if (address.is_number_unsigned()) {
        frames.push_back(BBXStackFrame::stackFrameWithAddress(address.get<std::uint64_t>()));
      } else if (address.is_number_integer() && address.get<std::int64_t>() >= 0) {
        frames.push_back(BBXStackFrame::stackFrameWithAddress(static_cast<std::uint64_t>(address.get<std::int64_t>())));
      }
    }
  }
  return array;
}

bool BBXProcessReportOperation::symbolicateFile(const std::string& path, const BBXSymbolResolverPtr& resolver) {
  std::optional<BBXThreadArray> threads = threadArrayFromFile(path);
  if (!threads) return false;
  // The array is shared so that each operation below works in sequence on the same frames, and the
  // serializer writes their final state.
  auto threadArray = std::make_shared<BBXThreadArray>(std::move(*threads));

  auto symbolication = platform::make<BBXSymbolicationOperation>();
  symbolication->setThreadArray(threadArray);
  symbolication->setSymbolResolver(resolver);
  symbolication->start();

  auto demangle = platform::make<BBXDemangleOperation>();
  demangle->setThreadArray(threadArray);
  demangle->start();

  auto serialize = platform::make<BBXSerializeSymbolicatedFramesOperation>();
  serialize->setThreadArray(threadArray);
  serialize->setOutputPath(path + ".symbolicated");
  serialize->start();
  // Only the serializer's outcome is returned; the symbolication and demangling results are not
  // checked here.
  return serialize->succeeded();
}
