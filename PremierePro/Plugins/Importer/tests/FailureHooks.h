// Allocation and GDI failures for one test program. The program is linked
// with the linker's --wrap of these imports (tests/CMakeLists.txt), and
// replaces operator new: the shipped module, linked without either, calls
// the system directly.
#pragma once
#include <cstddef>

namespace failtest {

// The n-th allocation from now (1 first) fails: pages (VirtualAlloc) and
// heap blocks (operator new, nothrow forms included) alike; 0: none.
void FailAllocation(long n);
// Whether the armed failure came.
bool AllocationFailed();
// VirtualAlloc'd regions not yet released.
long PagesHeld();
// Heap blocks from operator new not yet deleted.
long BlocksHeld();

// The next heap block of at least minBytes starts at an address that is
// remainder modulo modulus (a power of two): where a real heap may put it.
void PlaceNextBlock(size_t minBytes, size_t modulus, size_t remainder);

enum GdiCall { kNoGdiCall, kCreateDc, kCreateBitmap, kStretch, kReadBack };
// That call fails from now on until kNoGdiCall.
void FailGdi(GdiCall call);

}  // namespace failtest
