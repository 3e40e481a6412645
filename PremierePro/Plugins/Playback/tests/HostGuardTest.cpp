// The host-query guard against queries that fault: faults the query handles
// itself stay with it, the frames a fault abandons are unwound, and the
// thread's exception state, the caller's registers and floating-point
// control, nested guards and other threads come out as they went in.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "HostGuard.h"
#include "PlaybackSettings.h"
#include "SimHost.h"

namespace {

typedef EXCEPTION_DISPOSITION (*FrameHandler)(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                              void* dispatch);
typedef uint32_t (*FramedFn)(void* argument);

}  // namespace

// fn(argument) under a frame-based handler of the test's own, the way host
// code with a try/except of its own runs.
#if defined(__x86_64__)
extern "C" uint32_t test_framed_call(FramedFn fn, void* argument, FrameHandler handler);
extern "C" EXCEPTION_DISPOSITION test_frame_dispatch(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                     void* dispatch) {
  const FrameHandler handler = *reinterpret_cast<FrameHandler*>(static_cast<char*>(frame) + 32);
  return handler(record, frame, context, dispatch);
}
asm(".text\n"
    ".globl test_framed_call\n"
    ".def test_framed_call; .scl 2; .type 32; .endef\n"
    ".seh_proc test_framed_call\n"
    "test_framed_call:\n\t"
    ".seh_handler test_frame_dispatch, @except, @unwind\n\t"
    "subq $40, %rsp\n\t"
    ".seh_stackalloc 40\n\t"
    ".seh_endprologue\n\t"
    "movq %r8, 32(%rsp)\n\t"
    "movq %rcx, %rax\n\t"
    "movq %rdx, %rcx\n\t"
    "call *%rax\n\t"
    "nop\n\t"
    "addq $40, %rsp\n\t"
    "ret\n"
    ".seh_endproc\n");
#endif

namespace {

#if !defined(__x86_64__)
void* ChainHead() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head)::"memory");
  return head;
}

struct TestFrame {
  TestFrame* next;
  FrameHandler handler;
};

__attribute__((noinline)) uint32_t test_framed_call(FramedFn fn, void* argument, FrameHandler handler) {
  TestFrame frame;
  frame.next = static_cast<TestFrame*>(ChainHead());
  frame.handler = handler;
  asm volatile("movl %0, %%fs:0" ::"r"(&frame) : "memory");
  const uint32_t answer = fn(argument);
  asm volatile("movl %0, %%fs:0" ::"r"(frame.next) : "memory");
  return answer;
}
#else
void* ChainHead() { return nullptr; }  // no chain: frames are found from the code
#endif

bool Unwinding(const EXCEPTION_RECORD* record) {
  return (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0;
}

int* volatile g_unmapped = reinterpret_cast<int*>(16);

uint32_t HOST_API FaultingQuery(int32_t number) {
  if (number == 13) return uint32_t(*g_unmapped);
  return uint32_t(number) * 10;
}

// Probes memory and answers from what it found, as host code checking a
// pointer does.
uint32_t HOST_API ProbingQuery(int32_t number) {
  return IsBadReadPtr(g_unmapped, 4) ? 1000 + uint32_t(number) : 7;
}

// Commits its memory when it first touches it: a fault its own handler
// mends and resumes from.
char* g_lazy = nullptr;
EXCEPTION_DISPOSITION CommitOnFault(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if (Unwinding(record) || record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
    return ExceptionContinueSearch;
  char* at = reinterpret_cast<char*>(record->ExceptionInformation[1]);
  if (at < g_lazy || at >= g_lazy + 4096) return ExceptionContinueSearch;
  DWORD old = 0;
  VirtualProtect(g_lazy, 4096, PAGE_READWRITE, &old);
  return ExceptionContinueExecution;
}
uint32_t TouchLazy(void* argument) {
  volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(g_lazy);
  *p = uint32_t(reinterpret_cast<uintptr_t>(argument));
  return *p + 1;
}
uint32_t HOST_API LazyQuery(int32_t number) {
  DWORD old = 0;
  VirtualProtect(g_lazy, 4096, PAGE_NOACCESS, &old);
  return test_framed_call(TouchLazy, reinterpret_cast<void*>(uintptr_t(2000 + number)), CommitOnFault);
}

class HostGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_lazy = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  static void TearDownTestSuite() { VirtualFree(g_lazy, 0, MEM_RELEASE); }
};

// The guarded answer is the direct call's whenever the query mends its own
// fault.
// A query of a table of cases and what it should come to.
struct QueryCase {
  const char* name;
  HostQueryFn query;
  uint32_t want;  // the answer, or the exception it ends in
};

TEST_F(HostGuard, FaultsTheQueryHandlesStayWithIt) {
  const QueryCase rows[] = {
      {"probes a pointer", ProbingQuery, 1001},
      {"commits memory on a fault and resumes", LazyQuery, 2002},
  };
  for (const QueryCase& r : rows) {
    void* const head = ChainHead();
    const uint32_t direct = r.query(1);
    EXPECT_EQ(direct, r.want) << r.name;
    uint32_t guarded = 0;
    EXPECT_TRUE(GuardedHostQuery(r.query, 1, &guarded)) << r.name << ": fault " << std::hex << LastGuardedFault();
    EXPECT_EQ(guarded, direct) << r.name;
    EXPECT_EQ(LastGuardedFault(), 0u) << r.name;
    EXPECT_EQ(ChainHead(), head) << r.name;
  }
  // The settings see what the host answers.
  SimHost host;
  host.Tables()->utility->query = ProbingQuery;
  const SequenceFacts f = AskSequenceFacts(host.Tables());
  EXPECT_EQ(f.width, 1001u);
  EXPECT_EQ(f.height, 1002u);
  EXPECT_EQ(f.rateNumerator, 1025u);
  EXPECT_EQ(f.rateDenominator, 1026u);
}

// A query with a handler of its own that does not handle the fault: the
// guard takes it, the query's frame is unwound (its handler sees the
// unwind), and afterwards the thread's handlers are the ones from before
// the call, so an exception raised then reaches the caller's handler.
int g_seen = 0, g_unwound = 0, g_outerSeen = 0;
const DWORD kRaised = 0xE0075A17;

EXCEPTION_DISPOSITION CountingHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  ++(Unwinding(record) ? g_unwound : g_seen);
  return ExceptionContinueSearch;
}
uint32_t FaultNow(void*) { return uint32_t(*g_unmapped); }
uint32_t HOST_API FramedFaultingQuery(int32_t) { return test_framed_call(FaultNow, nullptr, CountingHandler); }

EXCEPTION_DISPOSITION OuterHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if (Unwinding(record) || record->ExceptionCode != kRaised) return ExceptionContinueSearch;
  ++g_outerSeen;
  return ExceptionContinueExecution;
}

struct Scenario {
  bool ok;
  uint32_t fault;
  void* headBefore;
  void* headAfter;
};
uint32_t GuardThenRaise(void* argument) {
  Scenario* s = static_cast<Scenario*>(argument);
  s->headBefore = ChainHead();
  uint32_t v = 0;
  s->ok = GuardedHostQuery(FramedFaultingQuery, 1, &v);
  s->fault = LastGuardedFault();
  s->headAfter = ChainHead();
  if (s->headAfter != s->headBefore) return 0;  // raising now would walk dead frames
  RaiseException(kRaised, 0, 0, nullptr);
  return 1;
}

TEST_F(HostGuard, UnhandledFaultUnwindsTheQuerysFrames) {
  for (int round = 0; round < 3; ++round) {
    g_seen = g_unwound = g_outerSeen = 0;
    Scenario s = {};
    const void* const head = ChainHead();
    const uint32_t raised = test_framed_call(GuardThenRaise, &s, OuterHandler);
    EXPECT_FALSE(s.ok) << round;
    EXPECT_EQ(s.fault, 0xC0000005u) << round;
    EXPECT_EQ(g_seen, 1) << round;
    EXPECT_EQ(g_unwound, 1) << round;
    ASSERT_EQ(s.headAfter, s.headBefore) << round;
    EXPECT_EQ(raised, 1u) << round;
    EXPECT_EQ(g_outerSeen, 1) << round;
    EXPECT_EQ(g_seen, 1) << round;  // the abandoned frame is not seen again
    EXPECT_EQ(ChainHead(), head) << round;
  }
}

// Every register the caller may keep across a call, and the floating-point
// control, come back from a fault however the query left them.
extern "C" uint32_t HOST_API test_clobbering_query(int32_t number);
#if defined(__x86_64__)
asm(".text\n"
    ".globl test_clobbering_query\n"
    "test_clobbering_query:\n\t"
    "movq $0x5A5A5A5A5A5A5A5A, %rax\n\t"
    "movq %rax, %rbx\n\t"
    "movq %rax, %rbp\n\t"
    "movq %rax, %rsi\n\t"
    "movq %rax, %rdi\n\t"
    "movq %rax, %r12\n\t"
    "movq %rax, %r13\n\t"
    "movq %rax, %r14\n\t"
    "movq %rax, %r15\n\t"
    "movq %rax, %xmm6\n\t"
    "movdqa %xmm6, %xmm7\n\t"
    "movdqa %xmm6, %xmm8\n\t"
    "movdqa %xmm6, %xmm9\n\t"
    "movdqa %xmm6, %xmm10\n\t"
    "movdqa %xmm6, %xmm11\n\t"
    "movdqa %xmm6, %xmm12\n\t"
    "movdqa %xmm6, %xmm13\n\t"
    "movdqa %xmm6, %xmm14\n\t"
    "movdqa %xmm6, %xmm15\n\t"
    "pushq $0xFF80\n\t"  // round toward zero, flush to zero
    "ldmxcsr (%rsp)\n\t"
    "movq $0x0C7F, (%rsp)\n\t"  // truncate, 24-bit precision
    "fldcw (%rsp)\n\t"
    "addq $8, %rsp\n\t"
    "fld1\n\t"
    "fld1\n\t"
    "fld1\n\t"
    "movl 16, %eax\n\t"
    "ret\n");
#else
asm(".text\n"
    ".globl _test_clobbering_query\n"
    "_test_clobbering_query:\n\t"
    "movl $0x5A5A5A5A, %eax\n\t"
    "movl %eax, %ebx\n\t"
    "movl %eax, %ebp\n\t"
    "movl %eax, %esi\n\t"
    "movl %eax, %edi\n\t"
    "pushl $0xFF80\n\t"
    "ldmxcsr (%esp)\n\t"
    "movl $0x0C7F, (%esp)\n\t"
    "fldcw (%esp)\n\t"
    "addl $4, %esp\n\t"
    "fld1\n\t"
    "fld1\n\t"
    "fld1\n\t"
    "movl 16, %eax\n\t"
    "ret\n");
#endif

uint16_t X87Control() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
void SetX87Control(uint16_t cw) { asm volatile("fldcw %0" ::"m"(cw)); }
bool HasSse() { return IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0; }
uint32_t Mxcsr() {
  uint32_t v = 0;
  if (HasSse()) asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}
void SetMxcsr(uint32_t v) {
  if (HasSse()) asm volatile("ldmxcsr %0" ::"m"(v));
}

// Values the caller keeps across the call survive a fault, floating point
// included, over many rounds (a leaked x87 register would overflow the
// stack within eight).
TEST_F(HostGuard, CallerStateSurvivesFaults) {
  volatile double kept = 1.0;
  for (int i = 0; i < 50; ++i) {
    const bool fault = i % 2;
    uint32_t v = 12345;
    const double before = kept * 3.0 + i;
    const bool ok = GuardedHostQuery(FaultingQuery, fault ? 13 : 7, &v);
    EXPECT_EQ(ok, !fault) << i;
    EXPECT_EQ(v, ok ? 70u : 12345u) << i;
    EXPECT_EQ(before, kept * 3.0 + i) << i;
    kept = kept + 0.5;
  }
  EXPECT_EQ(kept, 26.0);
  uint32_t v = 0;
  EXPECT_FALSE(GuardedHostQuery(nullptr, 1, &v));
}

// As many live values as there are registers that survive calls, read
// before the call and compared after it with what memory holds, so the
// compiler keeps them in those registers.
volatile uint32_t g_words[8];
volatile double g_reals[8];
__attribute__((noinline)) bool ValuesSurviveAFault() {
  const uint32_t w0 = g_words[0], w1 = g_words[1], w2 = g_words[2], w3 = g_words[3], w4 = g_words[4],
                 w5 = g_words[5], w6 = g_words[6], w7 = g_words[7];
  const double r0 = g_reals[0], r1 = g_reals[1], r2 = g_reals[2], r3 = g_reals[3], r4 = g_reals[4],
               r5 = g_reals[5], r6 = g_reals[6], r7 = g_reals[7];
  uint32_t v = 99;
  const bool ok = GuardedHostQuery(test_clobbering_query, 1, &v);
  return !ok && v == 99 && w0 == g_words[0] && w1 == g_words[1] && w2 == g_words[2] && w3 == g_words[3] &&
         w4 == g_words[4] && w5 == g_words[5] && w6 == g_words[6] && w7 == g_words[7] && r0 == g_reals[0] &&
         r1 == g_reals[1] && r2 == g_reals[2] && r3 == g_reals[3] && r4 == g_reals[4] && r5 == g_reals[5] &&
         r6 == g_reals[6] && r7 == g_reals[7];
}

TEST_F(HostGuard, CallerRegistersAndControlWordsSurvive) {
  const uint16_t cw = X87Control();
  const uint32_t mxcsr = Mxcsr();
  const uint16_t callerCw = 0x027F;  // round to nearest, 53-bit precision
  const uint32_t callerMxcsr = 0x3F80;  // round down
  for (int i = 0; i < 20; ++i) {
    SetX87Control(callerCw);
    SetMxcsr(callerMxcsr);
    for (int k = 0; k < 8; ++k) {
      g_words[k] = uint32_t(i * 8 + k) * 2654435761u;
      g_reals[k] = (i * 8 + k) * 0.375;
    }
    const bool kept = ValuesSurviveAFault();
    const uint16_t cwAfter = X87Control();
    const uint32_t mxcsrAfter = Mxcsr();
    SetX87Control(cw);
    SetMxcsr(mxcsr);
    EXPECT_TRUE(kept) << i;
    EXPECT_EQ(LastGuardedFault(), 0xC0000005u) << i;
    EXPECT_EQ(cwAfter, callerCw) << i;
    EXPECT_EQ(mxcsrAfter, HasSse() ? callerMxcsr : 0u) << i;
  }
}

// A guarded call inside a guarded query: each guard takes only the faults
// of its own call.
struct Inner {
  bool ok;
  uint32_t value, fault;
};
Inner g_inner;
uint32_t HOST_API NestingQuery(int32_t number) {
  g_inner = {};
  g_inner.ok = GuardedHostQuery(FaultingQuery, number == 1 ? 13 : 4, &g_inner.value);
  g_inner.fault = LastGuardedFault();
  if (number == 2) return uint32_t(*g_unmapped);
  return 500;
}

TEST_F(HostGuard, NestedGuards) {
  struct Row {
    int32_t number;
    bool innerOk;
    uint32_t innerValue, innerFault;
    bool outerOk;
    uint32_t outerValue, outerFault;
  };
  const Row rows[] = {
      {1, false, 0, 0xC0000005u, true, 500, 0},           // the inner query faults
      {2, true, 40, 0, false, 0, 0xC0000005u},            // the outer one faults after it
      {3, true, 40, 0, true, 500, 0},
  };
  for (const Row& r : rows) {
    void* const head = ChainHead();
    uint32_t v = 0;
    const bool ok = GuardedHostQuery(NestingQuery, r.number, &v);
    EXPECT_EQ(g_inner.ok, r.innerOk) << r.number;
    EXPECT_EQ(g_inner.value, r.innerValue) << r.number;
    EXPECT_EQ(g_inner.fault, r.innerFault) << r.number;
    EXPECT_EQ(ok, r.outerOk) << r.number;
    EXPECT_EQ(v, r.outerValue) << r.number;
    EXPECT_EQ(LastGuardedFault(), r.outerFault) << r.number;
    EXPECT_EQ(ChainHead(), head) << r.number;
  }
}

// While one thread is inside a guarded query, faults on another thread are
// that thread's: its own handlers and its own guard see them.
HANDLE g_entered, g_go;
uint32_t HOST_API WaitingQuery(int32_t number) {
  SetEvent(g_entered);
  WaitForSingleObject(g_go, 10000);
  return uint32_t(number) + 1;
}
struct Other {
  uint32_t probed, lazy, guardedFault;
  bool guardedOk;
};
DWORD WINAPI OtherThread(void* argument) {
  Other* o = static_cast<Other*>(argument);
  WaitForSingleObject(g_entered, 10000);
  o->probed = ProbingQuery(5);
  o->lazy = LazyQuery(5);
  uint32_t v = 0;
  o->guardedOk = GuardedHostQuery(FaultingQuery, 13, &v);
  o->guardedFault = LastGuardedFault();
  SetEvent(g_go);
  return 0;
}

TEST_F(HostGuard, OtherThreadsKeepTheirFaults) {
  g_entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Other o = {};
  HANDLE t = CreateThread(nullptr, 0, OtherThread, &o, 0, nullptr);
  ASSERT_NE(t, nullptr);
  uint32_t v = 0;
  EXPECT_TRUE(GuardedHostQuery(WaitingQuery, 41, &v));
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(LastGuardedFault(), 0u);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(o.probed, 1005u);
  EXPECT_EQ(o.lazy, 2006u);
  EXPECT_FALSE(o.guardedOk);
  EXPECT_EQ(o.guardedFault, 0xC0000005u);
  CloseHandle(t);
  CloseHandle(g_entered);
  CloseHandle(g_go);
}

// Queries that leave the thread in a state an unguarded return would not
// survive: a pending x87 exception, an unmasked SSE exception, a stack
// without its guard pages, an exception of the host's own. Each case runs
// in a child copy of this program, so that a hang fails at the time-out and
// a fault that ends the process fails on the exit status instead of ending
// the run.
const DWORD kChildPassed = 0x600D;
const DWORD kChildTimeoutMs = 120000;

void RunInChild(const char* name) {
  char exe[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
  std::string command = std::string("\"") + exe +
                        "\" --gtest_also_run_disabled_tests --gtest_filter=HostGuardChild.DISABLED_" + name;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  std::fflush(stdout);
  ASSERT_TRUE(CreateProcessA(exe, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) << name;
  const DWORD waited = WaitForSingleObject(pi.hProcess, kChildTimeoutMs);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << name << ": still running after " << kChildTimeoutMs / 1000 << " s";
  EXPECT_EQ(status, kChildPassed) << name << ": exit status 0x" << std::hex << status;
}

// The child's verdict: its own failures are printed above it.
void EndChild() {
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(::testing::Test::HasFailure() ? 1 : kChildPassed);
}

TEST(HostGuardFaults, QueriesThatBreakTheThreadsStateCountAsNotAnswered) {
  const char* const cases[] = {"X87Exception", "SseException", "StackOverflows", "RaisedExceptions"};
  for (const char* c : cases) RunInChild(c);
}

const uint16_t kCallerCw = 0x027F;  // all masked, round to nearest, 53-bit precision
const uint32_t kCallerMxcsr = 0x3F80;  // all masked, round down, no flags
const uint16_t kX87Pending = 0x80;  // the status word's error summary

uint16_t X87Status() {
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw;
}

// Unmasks the x87 divide-by-zero exception and divides by zero: the fault
// comes at the next waiting instruction and leaves the exception pending.
extern "C" uint32_t HOST_API test_x87_fault_query(int32_t number);
// The same division with no waiting instruction after it: the exception
// stays pending for whatever x87 instruction runs next.
extern "C" void test_x87_make_pending();
// Unmasks the SSE divide-by-zero exception and divides by zero.
extern "C" void test_sse_unmasked_divide();
// Divides by zero in SSE under the current MXCSR and answers MXCSR after.
extern "C" uint32_t test_sse_divide_by_zero();
#if defined(__x86_64__)
asm(".text\n"
    ".globl test_x87_fault_query\n"
    "test_x87_fault_query:\n\t"
    "pushq $0x037B\n\t"
    "fldcw (%rsp)\n\t"
    "pushq $0\n\t"
    "fld1\n\t"
    "fdivs (%rsp)\n\t"
    "fwait\n\t"
    "fstp %st(0)\n\t"
    "addq $16, %rsp\n\t"
    "movl %ecx, %eax\n\t"
    "ret\n"
    ".globl test_x87_make_pending\n"
    "test_x87_make_pending:\n\t"
    "pushq $0x037B\n\t"
    "fldcw (%rsp)\n\t"
    "movq $0, (%rsp)\n\t"
    "fld1\n\t"
    "fdivs (%rsp)\n\t"
    "addq $8, %rsp\n\t"
    "ret\n"
    ".globl test_sse_unmasked_divide\n"
    "test_sse_unmasked_divide:\n\t"
    "pushq $0x1D80\n\t"
    "ldmxcsr (%rsp)\n\t"
    "pushq $0x3F800000\n\t"
    "movss (%rsp), %xmm0\n\t"
    "xorps %xmm1, %xmm1\n\t"
    "divss %xmm1, %xmm0\n\t"
    "addq $16, %rsp\n\t"
    "ret\n"
    ".globl test_sse_divide_by_zero\n"
    "test_sse_divide_by_zero:\n\t"
    "pushq $0x3F800000\n\t"
    "movss (%rsp), %xmm0\n\t"
    "xorps %xmm1, %xmm1\n\t"
    "divss %xmm1, %xmm0\n\t"
    "stmxcsr (%rsp)\n\t"
    "popq %rax\n\t"
    "ret\n");
const uint32_t kSseFault = EXCEPTION_FLT_DIVIDE_BY_ZERO;
#else
asm(".text\n"
    ".globl _test_x87_fault_query\n"
    "_test_x87_fault_query:\n\t"
    "pushl $0x037B\n\t"
    "fldcw (%esp)\n\t"
    "pushl $0\n\t"
    "fld1\n\t"
    "fdivs (%esp)\n\t"
    "fwait\n\t"
    "fstp %st(0)\n\t"
    "addl $8, %esp\n\t"
    "movl 4(%esp), %eax\n\t"
    "ret\n"
    ".globl _test_x87_make_pending\n"
    "_test_x87_make_pending:\n\t"
    "pushl $0x037B\n\t"
    "fldcw (%esp)\n\t"
    "movl $0, (%esp)\n\t"
    "fld1\n\t"
    "fdivs (%esp)\n\t"
    "addl $4, %esp\n\t"
    "ret\n"
    ".globl _test_sse_unmasked_divide\n"
    "_test_sse_unmasked_divide:\n\t"
    "pushl $0x1D80\n\t"
    "ldmxcsr (%esp)\n\t"
    "pushl $0x3F800000\n\t"
    "movss (%esp), %xmm0\n\t"
    "xorps %xmm1, %xmm1\n\t"
    "divss %xmm1, %xmm0\n\t"
    "addl $8, %esp\n\t"
    "ret\n"
    ".globl _test_sse_divide_by_zero\n"
    "_test_sse_divide_by_zero:\n\t"
    "pushl $0x3F800000\n\t"
    "movss (%esp), %xmm0\n\t"
    "xorps %xmm1, %xmm1\n\t"
    "divss %xmm1, %xmm0\n\t"
    "stmxcsr (%esp)\n\t"
    "popl %eax\n\t"
    "ret\n");
const uint32_t kSseFault = 0xC00002B5;  // STATUS_FLOAT_MULTIPLE_TRAPS: 32-bit Windows' code for SSE faults
#endif

// Floating point after the call works in the caller's modes.
__attribute__((noinline)) double Third(double x) {
  volatile double three = 3.0;
  return x / three;
}

// A query whose own frame leaves an x87 exception pending while it is
// unwound after another fault: the guard resumes with one pending whatever
// the system did with the x87 state of the fault itself.
EXCEPTION_DISPOSITION PendingWhenUnwound(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if (Unwinding(record)) test_x87_make_pending();
  return ExceptionContinueSearch;
}
uint32_t HOST_API PendingAfterFaultQuery(int32_t) { return test_framed_call(FaultNow, nullptr, PendingWhenUnwound); }

TEST(HostGuardChild, DISABLED_X87Exception) {
  const QueryCase rows[] = {
      {"divides by zero unmasked", test_x87_fault_query, EXCEPTION_FLT_DIVIDE_BY_ZERO},
      {"leaves one pending when unwound", PendingAfterFaultQuery, EXCEPTION_ACCESS_VIOLATION},
  };
  for (const QueryCase& r : rows) {
    for (int round = 0; round < 3; ++round) {
      asm volatile("fnclex");
      SetX87Control(kCallerCw);
      uint32_t v = 99;
      EXPECT_FALSE(GuardedHostQuery(r.query, 1, &v)) << r.name << round;
      EXPECT_EQ(v, 99u) << r.name << round;
      EXPECT_EQ(LastGuardedFault(), r.want) << r.name << round;
      EXPECT_EQ(X87Control(), kCallerCw) << r.name << round;
      EXPECT_EQ(X87Status() & (kX87Pending | 0x3F), 0) << r.name << round;
      EXPECT_EQ(Third(1.5), 0.5) << r.name << round;
      EXPECT_TRUE(GuardedHostQuery(FaultingQuery, 7, &v)) << r.name << round;
      EXPECT_EQ(v, 70u) << r.name << round;
      EXPECT_EQ(LastGuardedFault(), 0u) << r.name << round;
    }
  }
  EndChild();
}

uint32_t HOST_API SseFaultQuery(int32_t number) {
  test_sse_unmasked_divide();
  // QEMU's software processor sets the flag but raises no SSE exception:
  // raise what the processor would, with MXCSR as its fault leaves it.
  RaiseException(kSseFault, 0, 0, nullptr);
  return uint32_t(number);
}

TEST(HostGuardChild, DISABLED_SseException) {
  if (!HasSse()) EndChild();
  for (int round = 0; round < 3; ++round) {
    SetX87Control(kCallerCw);
    SetMxcsr(kCallerMxcsr);
    uint32_t v = 99;
    EXPECT_FALSE(GuardedHostQuery(SseFaultQuery, 1, &v)) << round;
    EXPECT_EQ(v, 99u) << round;
    EXPECT_EQ(LastGuardedFault(), kSseFault) << round;
    EXPECT_EQ(Mxcsr(), kCallerMxcsr) << round;
    EXPECT_EQ(X87Control(), kCallerCw) << round;
    // The caller's own division by zero is masked again: no fault, a flag.
    EXPECT_EQ(test_sse_divide_by_zero(), kCallerMxcsr | 0x4) << round;
    SetMxcsr(kCallerMxcsr);
    EXPECT_TRUE(GuardedHostQuery(FaultingQuery, 7, &v)) << round;
    EXPECT_EQ(v, 70u) << round;
  }
  EndChild();
}

// Recursion as deep as the limit, a kilobyte a level.
volatile uint32_t g_bottomless = 0xFFFFFFFFu;
__attribute__((noinline)) uint32_t Descend(uint32_t depth, uint32_t limit) {
  volatile char block[1024];
  block[0] = char(depth);
  block[sizeof block - 1] = char(depth);
  if (depth >= limit) return 0;
  return Descend(depth + 1, limit) + uint32_t(block[sizeof block - 1] & 1);
}
uint32_t HOST_API OverflowingQuery(int32_t number) { return Descend(0, g_bottomless) + uint32_t(number); }

struct Overflows {
  bool ok[3];
  uint32_t fault[3];
  bool afterOk;
  uint32_t after, deep;
};
// Wine starts a thread with one guard page right above the stack's bottom
// page: an overflow there leaves a 32-bit unwind enough stack, a 64-bit one
// too little (Wine then ends the thread). On 64-bit the first overflow gets
// the three guard pages the guard leaves after one.
void GiveFirstOverflowRoom() {
#if defined(__x86_64__)
  MEMORY_BASIC_INFORMATION m = {};
  if (!VirtualQuery(&m, &m, sizeof m)) return;
  DWORD old = 0;
  VirtualProtect(static_cast<char*>(m.AllocationBase) + 4096, 3 * 4096, PAGE_READWRITE | PAGE_GUARD, &old);
#endif
}

DWORD WINAPI OverflowThread(void* argument) {
  Overflows* o = static_cast<Overflows*>(argument);
  GiveFirstOverflowRoom();
  for (int round = 0; round < 3; ++round) {
    uint32_t v = 0;
    o->ok[round] = GuardedHostQuery(OverflowingQuery, 1, &v);
    o->fault[round] = LastGuardedFault();
  }
  o->afterOk = GuardedHostQuery(FaultingQuery, 7, &o->after);
  o->deep = Descend(0, 128);  // half the stack is there to use
  return 0;
}

// Overflows in a row on one thread, each caught: the thread's stack guard
// is back after each.
TEST(HostGuardChild, DISABLED_StackOverflows) {
  Overflows o = {};
  HANDLE t = CreateThread(nullptr, 256 * 1024, OverflowThread, &o, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, kChildTimeoutMs), WAIT_OBJECT_0);
  CloseHandle(t);
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(o.ok[round]) << round;
    EXPECT_EQ(o.fault[round], uint32_t(EXCEPTION_STACK_OVERFLOW)) << round;
  }
  EXPECT_TRUE(o.afterOk);
  EXPECT_EQ(o.after, 70u);
  EXPECT_EQ(o.deep, 64u);
  EndChild();
}

// Exceptions raised by the host's code (its own codes, its C++ throws) that
// nothing inside the query catches.
const DWORD kHostCxxThrow = 0xE06D7363;
uint32_t HOST_API RaisingQuery(int32_t number) {
  RaiseException(DWORD(number), number == int32_t(kRaised) ? 0 : EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 1;
}

TEST(HostGuardChild, DISABLED_RaisedExceptions) {
  const DWORD codes[] = {kRaised, kHostCxxThrow};
  for (DWORD code : codes) {
    uint32_t v = 99;
    EXPECT_FALSE(GuardedHostQuery(RaisingQuery, int32_t(code), &v)) << std::hex << code;
    EXPECT_EQ(v, 99u) << std::hex << code;
    EXPECT_EQ(LastGuardedFault(), uint32_t(code)) << std::hex << code;
    EXPECT_TRUE(GuardedHostQuery(FaultingQuery, 7, &v)) << std::hex << code;
    EXPECT_EQ(v, 70u) << std::hex << code;
  }
  EndChild();
}

}  // namespace
