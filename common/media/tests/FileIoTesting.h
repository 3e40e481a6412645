// Test-only control of the readers' file calls: checks that every unbuffered
// transfer is sector-aligned, forces sector sizes, turns pending reads into
// synchronous completions, shortens reads and counts them. Linked into test
// programs only; the shipped plug-ins have no way to switch their calls.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

namespace fileio_test {

struct Settings {
  // Sector size GetDiskFreeSpace answers; -1 = the real one.
  long long forcedSectorSize = -1;
  // GetDiskFreeSpace fails with this error when non-zero.
  DWORD diskFreeSpaceError = 0;
  // Overlapped reads complete inside ReadFile, as Windows may do.
  bool synchronousCompletions = false;
  // Overlapped reads report this many bytes fewer than they brought.
  DWORD shortBy = 0;
  // Writes fail (disk full) once this many have succeeded; -1 never.
  long failWritesAfter = -1;
  // Only the write of this number fails (1 the first after Install), the
  // others go through; 0 none.
  long failWriteNumber = 0;
  // Moves fail (access denied) once this many have succeeded; -1 never.
  long failMovesAfter = -1;
  // Opens for writing fail with this error when non-zero (a read-only
  // volume: the tests run as root, who may write anywhere).
  DWORD openForWriteError = 0;
  // Sector sizes by volume root ("C:\\"), before forcedSectorSize: a
  // movie moved between two volumes meets two sizes.
  std::map<std::string, long long> sectorSizeByRoot;
  // GetFileSizeEx answers this many bytes more than the file holds, to
  // stand for a file of gigabytes without writing one.
  uint64_t extraFileSize = 0;
};

// Installs the checking layer with these settings (and resets the counters).
void Install(const Settings& settings);
// Puts the real functions back.
void Remove();

struct Counters {
  long unbufferedReads;
  long synchronousReads;
  long misalignedTransfers;
  long opens;
  long openHandles;
  long unbufferedWrites;
  // Reads whose bytes would pass the end of the memory block they go to
  // (its pages, or the heap block of a known allocation).
  long readsPastTheirBlock;
  // The largest count one read asked for.
  uint64_t largestRead;
};
// The last unbuffered read: where it went and how many bytes it asked for.
struct LastRead {
  const void* buffer;
  DWORD count;
};
LastRead LastUnbufferedRead();
Counters Get();
// The last root GetDiskFreeSpace was asked about.
std::string LastRoot();
// The alignment the checks use: the forced sector size, else 512 (a
// volume of sectorSizeByRoot checks its own handles at its own size).
DWORD CheckedSectorSize();

// Installs on construction, removes on destruction.
struct Scope {
  explicit Scope(const Settings& s = Settings()) { Install(s); }
  ~Scope() { Remove(); }
};

}  // namespace fileio_test
