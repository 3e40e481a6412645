// Without the QuickTime runtime the reader fails to open, cleanly, so the
// host renders the movie. Run from a folder that does not hold the runtime.
#include <gtest/gtest.h>

#include "QuickTimeMovieReader.h"
#include "StillsTestUtil.h"

TEST(QuickTimeNoRuntime, OpenFailsCleanly) {
  HMODULE m = LoadLibraryA(kQuickTimeModule);
  if (m) {
    FreeLibrary(m);
    GTEST_SKIP() << "the runtime is present here";
  }
  for (int i = 0; i < 2; ++i) {
    HRESULT hr = 0;
    QuickTimeMovieReader r(Ref("mov_2vuy.mov").c_str(), &hr);
    EXPECT_LT(hr, 0);
    EXPECT_LT(r.Open(), 0);
    GuardedBuffer buf(4096);
    void* d = nullptr;
    EXPECT_EQ(r.ReadFrame(0, buf.data, &d), E_FAIL);
    EXPECT_EQ(r.frameCount, 0u);
  }
  EXPECT_EQ(QuickTimeMovieReader::SharedHandleBuffer(), nullptr);
}

#include "ReaderCache.h"
#include "ReaderFactory.h"

TEST(QuickTimeNoRuntime, CacheCachesNothing) {
  if (HMODULE m = LoadLibraryA(kQuickTimeModule)) {
    FreeLibrary(m);
    GTEST_SKIP() << "the runtime is present here";
  }
  ReaderCache cache;
  MediaReader* r = reinterpret_cast<MediaReader*>(1);
  EXPECT_LT(cache.OpenReader(Ref("mov_2vuy.mov").c_str(), kFileTypeQuickTime, false, &r), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(cache.readers.empty());
}
