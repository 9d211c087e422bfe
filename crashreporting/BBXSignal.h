#pragma once

// The crash kit's signal handlers: SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS and SIGTRAP,
// named by identity (Linux numbers differ from other systems': SIGBUS is 7, SIGSYS 31). A crash
// writes "signal.bbxrecord" (the "signal" line, then the sections of BBXHandler), puts back the
// handlers that were there before the kit, and ends the process by its own signal: a fault
// (si_code > 0 for SIGSEGV, SIGBUS, SIGILL, SIGFPE) recurs when the handler returns; anything else
// (abort, a signal sent with kill or raise, SIGTRAP, SIGSYS) is raised again on the same thread,
// so a debugger or the system's core handler still sees the process die of it.
//
// Only the first crash of a run is recorded: the kit's handlers stay installed (SA_NODEFER)
// while a crash is being recorded, so a second crash, in the handler itself or on another thread,
// finds the crash marked and ends the process with exit status 1.
//
// Alternate stacks: a stack overflow can only be recorded on a thread that has an alternate signal
// stack. The thread that initialises the crash context gets the context's 256 KiB stack; every
// worker of the dispatch global queues gets a 128 KiB one of its own (guard page below it) before
// its next block (DispatchQueue::setWorkerThreadHook); any other thread gets one by calling
// BBXSignalInstallAlternateStackForCurrentThread. A thread created elsewhere that does not call it
// has none: its stack overflow kills the process without a record.
//
// Threads: installation on one thread during context initialisation; the handler runs on the
// crashing thread, async-signal-safe.

#include <signal.h>

#include <cstdint>

inline constexpr int kBBXHandledSignalCount = 7;

// The handled signals in table order: SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP.
int BBXSignalAtIndex(int index);
// "SIGABRT" and so on, "UNKNOWN" for any other signal; the code name is "ABORT" for SIGABRT and
// null otherwise.
const char* BBXSignalNameForSignal(int signal);
const char* BBXSignalCodeNameForSignal(int signal);

// Removes an old "signal.bbxrecord", installs the alternate stack on the calling thread, the
// worker hook, the capture handler and the handlers; the previous actions and stack are kept in
// the crash context.
void BBXSignalInitialize();
// Gives the calling thread a 128 KiB alternate signal stack unless it has one (freed when the
// thread ends). Not async-signal-safe.
void BBXSignalInstallAlternateStackForCurrentThread();
// Puts back the actions that were installed before the kit. Async-signal-safe.
[[nodiscard]] bool BBXSignalSafeInstallPreexistingHandlers();
// Prints to standard error, for each handled signal whose action is not the kit's, a warning
// naming the foreign handler.
void BBXSignalCheckHandlers();

void BBXSignalHandler(int signal, siginfo_t* info, void* context);
