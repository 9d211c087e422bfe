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
// finds the crash marked and ends the process with exit status 1, after one line on standard error
// that names both signals ("[Blackbox] SIGSEGV (signal 11) arrived while the crash of SIGABRT
// (signal 6) was being recorded: ..."), since the status alone says nothing.
//
// Alternate stacks: a stack overflow can only be recorded on a thread that has an alternate signal
// stack, and any thread can overflow, so once the kit has started every thread has one:
// - the thread that initialises the crash context gets the context's 256 KiB stack;
// - threads started later: this library defines pthread_create (as it defines dlopen), and the
//   programs that link it export the name (see CMakeLists.txt), so std::thread, GLib's threads and
//   every other caller in the program or its libraries start through the kit's start routine,
//   which gives the thread a 128 KiB stack (guard page below it, unmapped when the thread ends)
//   before the thread's own routine runs; the dispatch workers still take theirs through
//   DispatchQueue::setWorkerThreadHook (a second request is a no-op);
// - threads already running when the kit starts: BBXSignalInitialize sends each one the capture
//   signal (BBXProcess.h) while no crash is being recorded; its handler gives the thread a 128 KiB
//   stack (BBXSignalSafeInstallAlternateStack) and answers. A thread handles the request before
//   it runs on; initialisation waits for the answers at most 0.1 seconds, only to count them.
//   Those stacks are never unmapped: the thread's end cannot be observed from a signal handler,
//   and it costs one stack per thread that predates the kit.
// A thread keeps a stack it already has (its own or another library's). Each thread also unblocks
// the handled fault signals as it takes its stack: a fault whose signal is blocked ends the process
// with no handler run. What remains unseen: threads the C library starts for itself (timer and
// asynchronous I/O helpers, which do not call the exported pthread_create) and a running thread
// that blocks the capture signal at start.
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
// worker hook, the capture handler and the handlers, and gives every running thread a stack; the
// previous actions and stack are kept in the crash context.
void BBXSignalInitialize();
// Gives the calling thread a 128 KiB alternate signal stack unless it has one (freed when the
// thread ends). Not async-signal-safe.
void BBXSignalInstallAlternateStackForCurrentThread();
// The same from a signal handler (the capture handler outside a capture), given the signal's
// context (a ucontext_t): the stack and the unblocked fault signals are written into that context,
// from which the kernel sets them when the handler returns. The stack is never freed. Counts the
// answer for BBXSignalInitialize. Async-signal-safe.
void BBXSignalSafeInstallAlternateStack(void* context);
// Puts back the actions that were installed before the kit. Async-signal-safe.
[[nodiscard]] bool BBXSignalSafeInstallPreexistingHandlers();
// Prints to standard error, for each handled signal whose action is not the kit's, a warning
// naming the foreign handler ("[Blackbox] The signal SIGSEGV has a non-Blackbox handler (name).
// This will interfere with reporting."); nothing when the kit installed no handlers (a debugger
// was attached, or the context is not initialised). The controller runs it two seconds after
// start.
void BBXSignalCheckHandlers();

void BBXSignalHandler(int signal, siginfo_t* info, void* context);
