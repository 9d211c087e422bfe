#pragma once

// A thread's registers as crash-time code records and unwinds them (x86-64 Linux).
//
// The thread state holds, in this order, rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8 to r15, rip,
// rflags, cs, fs, gs: the order the "registers" object of a threads record uses. A state comes
// from a signal's ucontext (BBXMachineContextFromUContext) or from the running code itself
// (BBXCaptureCurrentRegisters); in the second case rip is a return address, which the unwinder
// must know (see BBXUnwindInit).
//
// Failure: none; a null argument does nothing. Threads: plain data and functions, async-signal-safe.

#include <ucontext.h>

#include <cstdint>

struct BBXThreadState {
  std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  std::uint64_t rip, rflags, cs, fs, gs;
};

struct BBXMachineContext {
  BBXThreadState threadState;
};

// Copies the general registers of a signal's machine context.
void BBXMachineContextFromUContext(const ucontext_t* context, BBXMachineContext* out);

// Fills `out` with the caller's registers as they are just after this call returns: rip is the
// return address, rsp the caller's stack pointer, and the callee-saved registers (rbx, rbp, r12 to
// r15) their values in the caller. The scratch registers are zero.
extern "C" void BBXCaptureCurrentRegisters(BBXMachineContext* out);
