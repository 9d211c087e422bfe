#pragma once

// C++ exceptions that end the program: the kit's terminate handler (std::set_terminate) records
// the active exception into "exception.bbxrecord" ("exception" line with type "c++", the
// exception's type name and its text hex-encoded, then the sections of BBXHandler for all
// threads), gives the previous terminate handler back and calls it, and aborts; the SIGABRT that
// follows is recorded by the signal handler as well ("signal.bbxrecord").
//
// Names: a thrown `const char*` is "const char *", a std::string "std::string", a named
// platform::Exception its name (reason: its reason), any other std::exception its demangled
// dynamic type (reason: what()); anything else its demangled type with an empty reason. Objective-C exceptions and the
// web-view script errors of the original design do not exist here.
//
// The same recorder takes the application's non-fatal custom exceptions (type 4, "custom"), which
// go to the alternating custom-exception files instead.
//
// Failure: recording outside an initialised context is skipped; open failures are logged and the
// crash proceeds.
// Threads: fatal recordings run synchronously on the kit's exception queue (one after another when
// two threads throw at once, each on its own thread); non-fatal ones on the logging queue.

#include <cstdint>
#include <exception>
#include <vector>

#include "crashreporting/BBXStackFrame.h"

enum class BBXExceptionType : int { ObjectiveC = 1, CPlusPlus = 2, JavaScript = 3, Custom = 4 };

// "objective-c", "c++", "javascript", "custom"; "unknown" for other values.
const char* BBXExceptionTypeName(int type);

// Removes an old "exception.bbxrecord" and installs the terminate handler.
void BBXExceptionInitialize();
// Records one exception (see the banner); frames may be empty.
void BBXExceptionRecord(int type, const char* name, const char* reason, const std::vector<BBXStackFrame>& frames,
                        bool attemptDelivery);
[[noreturn]] void BBXTerminateHandler();
// The part of the terminate handler that classifies and records the active exception.
void BBXCatchAndRecordActiveException(std::type_info* type);
// Logs to the console when the terminate handler is no longer the kit's.
void BBXExceptionCheckHandlers();
