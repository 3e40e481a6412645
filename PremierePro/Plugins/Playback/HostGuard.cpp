#include "HostGuard.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace {

// What the call thunk keeps for one guarded call. On i686 it begins with
// the exception registration that the thunk links at the head of the
// thread's handler chain, so the handler finds it as its frame. Offsets are
// used by the thunks below.
struct GuardFrame {
#if !defined(__x86_64__)
  GuardFrame* next;  // the chain head before the call
  void* handler;
  uint32_t ebp;  // the thunk's frame, to leave it by
#endif
  uint8_t fpu[28];  // x87 environment at the call
  uint32_t mxcsr;
  uint32_t sse;  // whether mxcsr is kept (i686 may run without SSE)
  volatile uint32_t code;  // the fault taken, 0 when none
};

#if defined(__x86_64__)
static_assert(offsetof(GuardFrame, fpu) == 0 && offsetof(GuardFrame, mxcsr) == 28 &&
                  offsetof(GuardFrame, code) == 36,
              "thunk offsets");
#else
static_assert(offsetof(GuardFrame, handler) == 4 && offsetof(GuardFrame, ebp) == 8 &&
                  offsetof(GuardFrame, fpu) == 12 && offsetof(GuardFrame, mxcsr) == 40 &&
                  offsetof(GuardFrame, sse) == 44 && offsetof(GuardFrame, code) == 48,
              "thunk offsets");
#endif

// Reached only for an exception no frame inside the query handled: whatever
// it is (a processor fault, a stack overflow, a raised or thrown exception),
// the query did not answer.
bool Takes(const EXCEPTION_RECORD* record) {
  return !(record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND));
}

thread_local uint32_t t_lastFault = 0;

}  // namespace

// uint32_t vyr_guard_call(GuardFrame* frame, HostQueryFn query, int32_t number)
// calls the query under the guard's frame. After a fault the guard's
// handler unwinds to it and it returns 0 with frame->code set.
extern "C" uint32_t vyr_guard_call(GuardFrame* frame, HostQueryFn query, int32_t number);

#if defined(__x86_64__)

// The handler belongs to the thunk through its unwind data; the frame's
// pointer sits at the thunk's stack pointer + 32. Unwinding to the thunk
// lands on vyr_guard_resume with 0 in rax; the thunk restores the caller's
// registers from its own frame and the floating-point state from the guard.
extern "C" void vyr_guard_resume();

extern "C" __attribute__((used)) EXCEPTION_DISPOSITION vyr_guard_handler(EXCEPTION_RECORD* record,
                                                                         void* establisher, CONTEXT*,
                                                                         void* dispatch) {
  if (!Takes(record)) return ExceptionContinueSearch;
  GuardFrame* frame = *reinterpret_cast<GuardFrame**>(static_cast<char*>(establisher) + 32);
  frame->code = record->ExceptionCode;
  DISPATCHER_CONTEXT* d = static_cast<DISPATCHER_CONTEXT*>(dispatch);
  RtlUnwindEx(establisher, reinterpret_cast<void*>(vyr_guard_resume), record, nullptr, d->ContextRecord,
              d->HistoryTable);
  return ExceptionContinueSearch;  // not reached
}

asm(".text\n"
    ".globl vyr_guard_call\n"
    ".globl vyr_guard_resume\n"
    ".def vyr_guard_call; .scl 2; .type 32; .endef\n"
    ".seh_proc vyr_guard_call\n"
    "vyr_guard_call:\n\t"
    ".seh_handler vyr_guard_handler, @except\n\t"
    "pushq %rbp\n\t"
    ".seh_pushreg %rbp\n\t"
    "pushq %rbx\n\t"
    ".seh_pushreg %rbx\n\t"
    "pushq %rsi\n\t"
    ".seh_pushreg %rsi\n\t"
    "pushq %rdi\n\t"
    ".seh_pushreg %rdi\n\t"
    "pushq %r12\n\t"
    ".seh_pushreg %r12\n\t"
    "pushq %r13\n\t"
    ".seh_pushreg %r13\n\t"
    "pushq %r14\n\t"
    ".seh_pushreg %r14\n\t"
    "pushq %r15\n\t"
    ".seh_pushreg %r15\n\t"
    "subq $216, %rsp\n\t"
    ".seh_stackalloc 216\n\t"
    "movaps %xmm6, 48(%rsp)\n\t"
    ".seh_savexmm %xmm6, 48\n\t"
    "movaps %xmm7, 64(%rsp)\n\t"
    ".seh_savexmm %xmm7, 64\n\t"
    "movaps %xmm8, 80(%rsp)\n\t"
    ".seh_savexmm %xmm8, 80\n\t"
    "movaps %xmm9, 96(%rsp)\n\t"
    ".seh_savexmm %xmm9, 96\n\t"
    "movaps %xmm10, 112(%rsp)\n\t"
    ".seh_savexmm %xmm10, 112\n\t"
    "movaps %xmm11, 128(%rsp)\n\t"
    ".seh_savexmm %xmm11, 128\n\t"
    "movaps %xmm12, 144(%rsp)\n\t"
    ".seh_savexmm %xmm12, 144\n\t"
    "movaps %xmm13, 160(%rsp)\n\t"
    ".seh_savexmm %xmm13, 160\n\t"
    "movaps %xmm14, 176(%rsp)\n\t"
    ".seh_savexmm %xmm14, 176\n\t"
    "movaps %xmm15, 192(%rsp)\n\t"
    ".seh_savexmm %xmm15, 192\n\t"
    ".seh_endprologue\n\t"
    "movq %rcx, 32(%rsp)\n\t"
    "fnstenv 0(%rcx)\n\t"
    "fldenv 0(%rcx)\n\t"  // fnstenv masks the x87 exceptions: unmask them again
    "stmxcsr 28(%rcx)\n\t"
    "movq %rdx, %rax\n\t"
    "movl %r8d, %ecx\n\t"
    "call *%rax\n"
    "vyr_guard_resume:\n\t"
    "movq 32(%rsp), %rcx\n\t"
    "cmpl $0, 36(%rcx)\n\t"
    "je 1f\n\t"
    "fnclex\n\t"  // the query's x87 exception may be pending: fldenv would raise it
    "fldenv 0(%rcx)\n\t"
    "ldmxcsr 28(%rcx)\n"
    "1:\n\t"
    "movaps 48(%rsp), %xmm6\n\t"
    "movaps 64(%rsp), %xmm7\n\t"
    "movaps 80(%rsp), %xmm8\n\t"
    "movaps 96(%rsp), %xmm9\n\t"
    "movaps 112(%rsp), %xmm10\n\t"
    "movaps 128(%rsp), %xmm11\n\t"
    "movaps 144(%rsp), %xmm12\n\t"
    "movaps 160(%rsp), %xmm13\n\t"
    "movaps 176(%rsp), %xmm14\n\t"
    "movaps 192(%rsp), %xmm15\n\t"
    "addq $216, %rsp\n\t"
    "popq %r15\n\t"
    "popq %r14\n\t"
    "popq %r13\n\t"
    "popq %r12\n\t"
    "popq %rdi\n\t"
    "popq %rsi\n\t"
    "popq %rbx\n\t"
    "popq %rbp\n\t"
    "ret\n"
    ".seh_endproc\n");

#else

// void vyr_guard_unwind(GuardFrame* frame, EXCEPTION_RECORD* record) runs
// every handler between the fault and the guard's registration for the
// unwind, then leaves the thunk with the chain head as it was before the
// call and the floating-point state restored. It does not return.
extern "C" __attribute__((noreturn)) void vyr_guard_unwind(GuardFrame* frame, EXCEPTION_RECORD* record);

extern "C" __attribute__((used)) EXCEPTION_DISPOSITION __cdecl vyr_guard_handler(EXCEPTION_RECORD* record,
                                                                                 void* establisher, CONTEXT*,
                                                                                 void*) {
  if (!Takes(record)) return ExceptionContinueSearch;
  GuardFrame* frame = static_cast<GuardFrame*>(establisher);
  frame->code = record->ExceptionCode;
  vyr_guard_unwind(frame, record);
}

// The thunk keeps ebx, esi and edi in its own frame and leaves by its frame
// pointer, so it comes back the same way after a return or an unwind,
// whatever the query left in the registers or on the stack.
asm(".text\n"
    ".globl _vyr_guard_call\n"
    ".def _vyr_guard_call; .scl 2; .type 32; .endef\n"
    "_vyr_guard_call:\n\t"
    "pushl %ebp\n\t"
    "movl %esp, %ebp\n\t"
    "pushl %ebx\n\t"
    "pushl %esi\n\t"
    "pushl %edi\n\t"
    "movl 8(%ebp), %edx\n\t"
    "movl %ebp, 8(%edx)\n\t"
    "fnstenv 12(%edx)\n\t"
    "fldenv 12(%edx)\n\t"  // fnstenv masks the x87 exceptions: unmask them again
    "cmpl $0, 44(%edx)\n\t"
    "je 1f\n\t"
    "stmxcsr 40(%edx)\n"
    "1:\n\t"
    "movl %fs:0, %eax\n\t"
    "movl %eax, 0(%edx)\n\t"
    "movl $_vyr_guard_handler, 4(%edx)\n\t"
    "movl %edx, %fs:0\n\t"
    "pushl 16(%ebp)\n\t"
    "call *12(%ebp)\n\t"
    "movl 8(%ebp), %edx\n\t"
    "movl 0(%edx), %ecx\n\t"
    "movl %ecx, %fs:0\n"
    "vyr_guard_leave:\n\t"
    "leal -12(%ebp), %esp\n\t"  // whichever convention the query used
    "popl %edi\n\t"
    "popl %esi\n\t"
    "popl %ebx\n\t"
    "popl %ebp\n\t"
    "ret\n"
    "\n"
    ".globl _vyr_guard_unwind\n"
    ".def _vyr_guard_unwind; .scl 2; .type 32; .endef\n"
    "_vyr_guard_unwind:\n\t"
    "movl 4(%esp), %edx\n\t"
    "movl 8(%esp), %eax\n\t"
    "pushl $0\n\t"
    "pushl %eax\n\t"
    "pushl $2f\n\t"
    "pushl %edx\n\t"
    "call _RtlUnwind@16\n"
    "2:\n\t"
    "movl 4(%esp), %edx\n\t"  // the registers may not survive the unwind
    "movl 8(%edx), %ebp\n\t"
    "leal -12(%ebp), %esp\n\t"
    "fnclex\n\t"  // the query's x87 exception may be pending: fldenv would raise it
    "fldenv 12(%edx)\n\t"
    "cmpl $0, 44(%edx)\n\t"
    "je 3f\n\t"
    "ldmxcsr 40(%edx)\n"
    "3:\n\t"
    "movl 0(%edx), %ecx\n\t"
    "movl %ecx, %fs:0\n\t"
    "xorl %eax, %eax\n\t"
    "jmp vyr_guard_leave\n");

#endif

namespace {

uint32_t KeepsMxcsr() {
#if defined(__x86_64__)
  return 1;
#else
  static const uint32_t sse = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) ? 1 : 0;
  return sse;
#endif
}

NT_TIB* ThreadInfo() {
  NT_TIB* tib;
#if defined(__x86_64__)
  asm("movq %%gs:0x30, %0" : "=r"(tib));
#else
  asm("movl %%fs:0x18, %0" : "=r"(tib));
#endif
  return tib;
}

// An overflow uses up the guard pages at the bottom of the thread's stack:
// a second one on this thread would find none and end the process without
// an exception. Once the stack is unwound, put them back where the system
// keeps them, just above the reserved bottom, with the stack limit above
// them as the system sets it when a guard page moves.
void RestoreStackGuard() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uintptr_t page = si.dwPageSize;
  char* const here = static_cast<char*>(__builtin_frame_address(0));
  MEMORY_BASIC_INFORMATION m;
  if (!VirtualQuery(here, &m, sizeof m)) return;
  char* const base = static_cast<char*>(m.AllocationBase);
  char* low = nullptr;
  for (char* at = base; at < here; at = static_cast<char*>(m.BaseAddress) + m.RegionSize) {
    if (!VirtualQuery(at, &m, sizeof m) || m.AllocationBase != base) return;
    if (m.State != MEM_COMMIT) continue;
    if (m.Protect & PAGE_GUARD) return;  // still guarded: the query raised it or put it back
    if (!low && m.Protect != PAGE_NOACCESS) low = at;
  }
  if (!low) return;
  // The room the next overflow's handlers run in: the thread's guarantee,
  // at least what the system leaves, and a page for an overflow that
  // starts inside the top guard page.
  ULONG guarantee = 0;  // 0 asks for it
  if (!SetThreadStackGuarantee(&guarantee)) guarantee = 0;
  uintptr_t size = (uintptr_t(guarantee) + page - 1) / page * page;
  const uintptr_t least = sizeof(void*) == 8 ? 2 * page : page;
  if (size < least) size = least;
  size += page;
  char* const top = low + size;
  if (top + 16 * page > here) return;  // too little stack left below the caller
  DWORD old = 0;
  if (!VirtualProtect(low, size, PAGE_READWRITE | PAGE_GUARD, &old)) return;
  ThreadInfo()->StackLimit = top;
}

}  // namespace

bool GuardedHostQuery(HostQueryFn query, int32_t number, uint32_t* value) {
  if (!query || !value) return false;
  GuardFrame frame;
  std::memset(&frame, 0, sizeof frame);
  frame.sse = KeepsMxcsr();
  const uint32_t answer = vyr_guard_call(&frame, query, number);
  t_lastFault = frame.code;
  if (frame.code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuard();
  if (frame.code != 0) return false;
  *value = answer;
  return true;
}

uint32_t LastGuardedFault() { return t_lastFault; }
