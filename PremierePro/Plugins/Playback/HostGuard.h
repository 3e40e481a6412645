// Calls into the host that must not end the host when they fault.
//
// GCC's catch does not see structured exceptions, so an exception leaving a
// host function (an access violation, a floating-point fault, a stack
// overflow, an exception the host raises or throws) would unwind through us
// and end the host with the user's project. The guard
// calls the query under an exception frame of its own, the outermost one
// the query runs in: a fault the query handles itself never reaches it, and
// one that would leave the query is unwound as any handled exception is
// (the query's own frames run their cleanup) before the guard answers
// "failed". The thread's handler chain, the caller's registers and its
// floating-point control come back as they were, with no floating-point
// exception left pending, and after an overflow the stack has its guard
// pages again.
#pragma once
#include <cstdint>

#include "host/HostRecords.h"

typedef uint32_t(HOST_API* HostQueryFn)(int32_t number);

// True with *value set when the query answered; false when the function is
// missing or an exception left the call (nothing is written then).
bool GuardedHostQuery(HostQueryFn query, int32_t number, uint32_t* value);

// The exception code of the last fault the guard caught on this thread
// (0 when none).
uint32_t LastGuardedFault();
