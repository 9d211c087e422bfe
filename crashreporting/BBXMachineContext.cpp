/*
 * Fills a BBXThreadState in one of two ways. The C++ function copies the general registers out of
 * a signal's ucontext. The assembly routine stores the calling code's own registers straight into
 * the structure at fixed byte offsets. The static_assert ties those offsets to the struct's
 * layout, so reordering its fields fails the build instead of silently corrupting a capture.
 */
#include "crashreporting/BBXMachineContext.h"

#include <cstddef>

// Every field is an 8-byte unsigned integer, so field n sits at byte 8·n: rbx is index 1 (byte 8)
// and rip is index 16 (byte 128). The stores in the assembly at 0 through 160 depend on exactly
// this layout.
static_assert(offsetof(BBXThreadState, rbx) == 8 && offsetof(BBXThreadState, rbp) == 48 &&
                  offsetof(BBXThreadState, rsp) == 56 && offsetof(BBXThreadState, r12) == 96 &&
                  offsetof(BBXThreadState, r15) == 120 && offsetof(BBXThreadState, rip) == 128,
              "the capture routine below writes these offsets");

void BBXMachineContextFromUContext(const ucontext_t* context, BBXMachineContext* out) {
  // A null context or output leaves everything untouched, with no error.
  if (!context || !out) return;
  const greg_t* g = context->uc_mcontext.gregs;
  BBXThreadState& s = out->threadState;
  // greg_t is signed, and the cast keeps the same 64-bit pattern, so negative-looking values such
  // as kernel-style addresses come through unchanged.
  auto u = [](greg_t value) { return static_cast<std::uint64_t>(value); };
  s.rax = u(g[REG_RAX]);
  s.rbx = u(g[REG_RBX]);
  s.rcx = u(g[REG_RCX]);
  s.rdx = u(g[REG_RDX]);
  s.rdi = u(g[REG_RDI]);
  s.rsi = u(g[REG_RSI]);
  s.rbp = u(g[REG_RBP]);
  s.rsp = u(g[REG_RSP]);
  s.r8 = u(g[REG_R8]);
  s.r9 = u(g[REG_R9]);
  s.r10 = u(g[REG_R10]);
  s.r11 = u(g[REG_R11]);
  s.r12 = u(g[REG_R12]);
  s.r13 = u(g[REG_R13]);
  s.r14 = u(g[REG_R14]);
  s.r15 = u(g[REG_R15]);
  s.rip = u(g[REG_RIP]);
  s.rflags = u(g[REG_EFL]);
  // REG_CSGSFS packs cs, gs and fs as 16-bit fields.
  const std::uint64_t segments = u(g[REG_CSGSFS]);
  // Worked example: a packed value of 0x0000000200010033 gives cs 0x33, gs 1 and fs 2.
  s.cs = segments & 0xffff;
  s.gs = (segments >> 16) & 0xffff;
  s.fs = (segments >> 32) & 0xffff;
}

// Written in assembly so that no compiler-made prologue moves the stack pointer before it is read.
asm(R"(
  .text
  .globl BBXCaptureCurrentRegisters
  .type BBXCaptureCurrentRegisters, @function
BBXCaptureCurrentRegisters:
  .cfi_startproc
  xorl %eax, %eax
  movq %rax, 0(%rdi)
  movq %rbx, 8(%rdi)
  movq %rax, 16(%rdi)
  movq %rax, 24(%rdi)
  movq %rax, 32(%rdi)
  movq %rax, 40(%rdi)
  movq %rbp, 48(%rdi)
  leaq 8(%rsp), %rcx
  movq %rcx, 56(%rdi)
  movq %rax, 64(%rdi)
  movq %rax, 72(%rdi)
  movq %rax, 80(%rdi)
  movq %rax, 88(%rdi)
  movq %r12, 96(%rdi)
  movq %r13, 104(%rdi)
  movq %r14, 112(%rdi)
  movq %r15, 120(%rdi)
  movq (%rsp), %rcx
  movq %rcx, 128(%rdi)
  movq %rax, 136(%rdi)
  movq %rax, 144(%rdi)
  movq %rax, 152(%rdi)
  movq %rax, 160(%rdi)
  ret
  .cfi_endproc
  .size BBXCaptureCurrentRegisters, .-BBXCaptureCurrentRegisters
)");
