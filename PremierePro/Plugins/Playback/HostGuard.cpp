#include "HostGuard.h"

#include <windows.h>

namespace {

// Registers that survive a call in the platform's convention, and the point
// to resume at: a hand-made setjmp that an exception handler can restore
// through the thread's context.
struct GuardPoint {
#if defined(__x86_64__)
  uint64_t rbx, rbp, rdi, rsi, r12, r13, r14, r15, rsp, rip;  // 0 .. 72
  uint8_t xmm[10][16];                                         // xmm6..xmm15 at 80
#else
  uint32_t ebx, esi, edi, ebp, esp, eip;  // 0 .. 20
#endif
};

extern "C" int vyr_guard_save(GuardPoint* point) __attribute__((returns_twice));

#if defined(__x86_64__)
asm(".text\n"
    ".globl vyr_guard_save\n"
    "vyr_guard_save:\n\t"
    "movq %rbx, 0(%rcx)\n\t"
    "movq %rbp, 8(%rcx)\n\t"
    "movq %rdi, 16(%rcx)\n\t"
    "movq %rsi, 24(%rcx)\n\t"
    "movq %r12, 32(%rcx)\n\t"
    "movq %r13, 40(%rcx)\n\t"
    "movq %r14, 48(%rcx)\n\t"
    "movq %r15, 56(%rcx)\n\t"
    "leaq 8(%rsp), %rax\n\t"
    "movq %rax, 64(%rcx)\n\t"
    "movq (%rsp), %rax\n\t"
    "movq %rax, 72(%rcx)\n\t"
    "movdqu %xmm6, 80(%rcx)\n\t"
    "movdqu %xmm7, 96(%rcx)\n\t"
    "movdqu %xmm8, 112(%rcx)\n\t"
    "movdqu %xmm9, 128(%rcx)\n\t"
    "movdqu %xmm10, 144(%rcx)\n\t"
    "movdqu %xmm11, 160(%rcx)\n\t"
    "movdqu %xmm12, 176(%rcx)\n\t"
    "movdqu %xmm13, 192(%rcx)\n\t"
    "movdqu %xmm14, 208(%rcx)\n\t"
    "movdqu %xmm15, 224(%rcx)\n\t"
    "xorl %eax, %eax\n\t"
    "ret\n");
#else
asm(".text\n"
    ".globl _vyr_guard_save\n"
    "_vyr_guard_save:\n\t"
    "movl 4(%esp), %eax\n\t"
    "movl %ebx, 0(%eax)\n\t"
    "movl %esi, 4(%eax)\n\t"
    "movl %edi, 8(%eax)\n\t"
    "movl %ebp, 12(%eax)\n\t"
    "leal 4(%esp), %ecx\n\t"
    "movl %ecx, 16(%eax)\n\t"
    "movl (%esp), %ecx\n\t"
    "movl %ecx, 20(%eax)\n\t"
    "xorl %eax, %eax\n\t"
    "ret\n");
#endif

struct ActiveGuard {
  GuardPoint point;
  volatile DWORD code;
};

DWORD GuardSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

thread_local uint32_t t_lastFault = 0;

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return true;
    default:
      return false;
  }
}

// Every exception that is not a processor fault on a guarded thread goes on
// to the handlers that would have seen it anyway (breakpoints, C++ throws the
// host catches itself).
LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  const DWORD slot = GuardSlot();
  if (slot == TLS_OUT_OF_INDEXES) return EXCEPTION_CONTINUE_SEARCH;
  ActiveGuard* guard = static_cast<ActiveGuard*>(TlsGetValue(slot));
  if (!guard || !info || !info->ExceptionRecord || !info->ContextRecord) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (!IsProcessorFault(code)) return EXCEPTION_CONTINUE_SEARCH;
  guard->code = code;
  CONTEXT* c = info->ContextRecord;
  const GuardPoint& p = guard->point;
#if defined(__x86_64__)
  c->Rbx = p.rbx;
  c->Rbp = p.rbp;
  c->Rdi = p.rdi;
  c->Rsi = p.rsi;
  c->R12 = p.r12;
  c->R13 = p.r13;
  c->R14 = p.r14;
  c->R15 = p.r15;
  c->Rsp = p.rsp;
  c->Rip = p.rip;
  c->Rax = 1;
  M128A* xmm = &c->Xmm6;
  for (int i = 0; i < 10; ++i) CopyMemory(&xmm[i], p.xmm[i], 16);
  // The x87 stack is empty at a call's return; the faulting code may have
  // left values on it.
  c->FltSave.StatusWord = 0;
  c->FltSave.TagWord = 0;
#else
  c->Ebx = p.ebx;
  c->Esi = p.esi;
  c->Edi = p.edi;
  c->Ebp = p.ebp;
  c->Esp = p.esp;
  c->Eip = p.eip;
  c->Eax = 1;
  if ((c->ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
    c->FloatSave.StatusWord = 0;
    c->FloatSave.TagWord = 0xFFFF;
  }
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

__attribute__((noinline)) uint32_t CallQuery(HostQueryFn query, int32_t number) { return query(number); }

}  // namespace

bool GuardedHostQuery(HostQueryFn query, int32_t number, uint32_t* value) {
  if (!query || !value) return false;
  const DWORD slot = GuardSlot();
  if (slot == TLS_OUT_OF_INDEXES) {
    *value = query(number);
    return true;
  }
  ActiveGuard guard;
  guard.code = 0;
  void* const outer = TlsGetValue(slot);
  // Written after the save point, so kept in memory: a resume restores the
  // registers as they were at the save.
  PVOID volatile handler = nullptr;
  volatile uint32_t answer = 0;
  if (vyr_guard_save(&guard.point) == 0) {
    TlsSetValue(slot, &guard);
    handler = AddVectoredExceptionHandler(1, GuardHandler);
    answer = CallQuery(query, number);
  }
  // Reached once after the call returned, or once more after a fault.
  if (handler) RemoveVectoredExceptionHandler(handler);
  TlsSetValue(slot, outer);
  t_lastFault = guard.code;
  if (guard.code != 0) return false;
  *value = answer;
  return true;
}

uint32_t LastGuardedFault() { return t_lastFault; }
