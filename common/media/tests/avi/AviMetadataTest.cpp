// Metadata lists: sequences of writes, each checked by a fresh Open and by
// the bytes outside the lists (the media_avi_metadata_ffmpeg check has
// ffmpeg read every movie before and after), and the memory an item may
// cost the walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "MovieBuilder.h"

using namespace avitest;

// The largest heap block asked for since the last reset. Blocks above the
// limit are refused, as a machine without that memory would: a test that
// fails here fails at once, not after zeroing gigabytes.
namespace {
volatile LONG64 g_largest = 0;
const size_t kRefusedAbove = size_t(512) << 20;
void* Allocate(size_t n) {
  LONG64 seen = g_largest;
  while (static_cast<LONG64>(n) > seen) {
    LONG64 was = InterlockedCompareExchange64(&g_largest, static_cast<LONG64>(n), seen);
    if (was == seen) break;
    seen = was;
  }
  return n > kRefusedAbove ? nullptr : std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

MovieOptions Options(const std::string& lists) {
  MovieOptions o;
  o.width = 64;
  o.height = 32;
  o.frameBytes = 64 * 32 * 2;
  o.beforeMovi = lists;
  return o;
}

// A movie whose "Tdat" claims 4 GB and whose first item claims nearly as
// much: 1.3 KB on disk.
TEST(MetadataItems, AnItemIsBoundByTheFileBeforeItIsKept) {
  struct Case {
    const char* name;
    const char* code;
    uint32_t listSize, itemSize;
    HRESULT open;
  } cases[] = {
      {"timecode_claims_4_gb", "tc_O", 0xFFFFFFF0u, 0xFFFFFFE0u, E_FAIL},
      {"comment_claims_4_gb", "cmnt", 0xFFFFFFF0u, 0xFFFFFFE0u, E_FAIL},
      {"unknown_claims_4_gb", "zzzz", 0xFFFFFFF0u, 0xFFFFFFE0u, E_FAIL},
      // Held by the file: an unknown item is stepped over, not read.
      {"unknown_of_3_mb", "zzzz", 0, 3u << 20, 0},
  };
  const std::string path = ScratchDir() + "\\bigitem.avi";
  for (const Case& c : cases) {
    std::string lists;
    if (c.listSize) {
      lists = List("Tdat", MetadataItems({{c.code, "x"}}));
      Put32(lists, 4, c.listSize);
      Put32(lists, 16, c.itemSize);
    } else {
      lists = List("Tdat", MetadataItems({{"tc_O", "01:00:00:00"}, {c.code, std::string(c.itemSize - 1, 'z')}}));
    }
    MovieOptions o;
    o.audio = false;
    o.frames = 2;
    o.beforeMovi = lists;
    const std::string bytes = BuildMovie(o).Flat();
    if (c.listSize) {
      ASSERT_LT(bytes.size(), 2000u) << c.name;
    }
    ASSERT_TRUE(WriteWhole(path, bytes));
    g_largest = 0;
    AviReader r(path.c_str());
    EXPECT_EQ(c.open, r.Open()) << c.name;
    EXPECT_LT(g_largest, 1 << 20) << c.name << ": the walk asked for a block of " << g_largest << " bytes";
    if (c.open == 0) {
      EXPECT_STREQ("01:00:00:00", r.timecode.c_str()) << c.name;
    }
  }
}

const char* const kFirst[5] = {"01:00:00:00", "user 1", "Reel A", "user reel 1", "a first comment, long"};
const char* const kShort[5] = {"02:00:00:00", "u", "B", "", "short"};
const char* const kLong[5] = {"03:00:00:00", "a longer user timecode", "a longer reel name", "a longer user reel",
                              "a comment longer than any before it"};

struct Step {
  const char* const* texts;
  HRESULT answer;
  bool sameReader;  // through the reader of the step before, else a fresh one
  int grows;        // the file: 1 grows, 0 keeps its size, -1 either
};

struct Sequence {
  const char* name;
  std::string lists;     // between "hdrl" and "movi"
  std::string trailing;  // after the RIFF: no list can be appended
  std::vector<Step> steps;
};

std::string FullTdat(const char* const* t) {
  return List("Tdat", MetadataItems({{"tc_O", t[0]}, {"tc_A", t[1]}, {"rn_O", t[2]}, {"rn_A", t[3]}}));
}
std::string Cdat(const std::string& comment) { return List("Cdat", MetadataItems({{"cmnt", comment}})); }

std::vector<Sequence> Sequences() {
  std::string cut = MetadataItems({{"cmnt", "a partial comment"}});
  cut.resize(cut.size() - 5);
  return {
      {"in_place_twice", FullTdat(kLong) + Cdat(kLong[4]), "",
       {{kFirst, 0, false, 0}, {kShort, 0, true, 0}}},
      {"no_lists_append_then_write", "", "", {{kFirst, 0, false, 1}, {kShort, 0, true, 0}}},
      // The old "Cdat" has room for the second comment but not the first.
      {"append_then_write", FullTdat(kLong) + Cdat("old comment!"), "",
       {{kFirst, 0, false, 1}, {kShort, 0, true, 0}, {kFirst, 0, true, 0}}},
      {"cdat_holds_a_timecode", FullTdat(kLong) + List("Cdat", MetadataItems({{"tc_O", "09:09"}, {"cmnt", "c"}})),
       "", {{kFirst, 0, false, 1}, {kShort, 0, false, 0}}},
      {"later_tdat_holds_a_partial_comment", FullTdat(kLong) + Cdat(kLong[4]) + List("Tdat", cut), "",
       {{kFirst, 0, false, 1}, {kShort, 0, true, 0}}},
      {"refused_cdat_append", FullTdat(kLong) + Cdat("c"), "trailing",
       {{kFirst, E_FAIL, false, 0}, {kShort, E_FAIL, true, 0}}},
      {"rewrites_keep_their_room", FullTdat(kLong) + Cdat(kLong[4]), "",
       {{kShort, 0, false, 0}, {kLong, 0, false, 0}, {kShort, 0, false, 0}, {kFirst, 0, false, 0},
        {kLong, 0, true, 0}}},
  };
}

// Data ranges of the top-level metadata lists: what a write may change,
// with the RIFF size.
std::vector<std::pair<size_t, size_t>> ListData(const std::string& bytes) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const char* type : {"Tdat", "Cdat"}) {
    for (size_t at = bytes.find(type, 8); at != std::string::npos; at = bytes.find(type, at + 1)) {
      if (bytes.compare(at - 8, 4, "LIST") != 0) continue;
      uint32_t size;
      std::memcpy(&size, &bytes[at - 4], 4);
      ranges.push_back({at + 4, std::min<size_t>(bytes.size(), at + size)});
    }
  }
  return ranges;
}

void ExpectMedia(AviReader& r, const Movie& m, const std::string& where) {
  ASSERT_EQ(m.frames.size(), r.frameCount) << where;
  AlignedBuffer buffer(r.ReadBufferSize());
  for (uint32_t f = 0; f < r.frameCount; ++f) {
    void* data;
    ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << where;
    ASSERT_EQ(m.frames[f], std::string(static_cast<char*>(data), m.frames[f].size())) << where << ": frame " << f;
  }
}

TEST(MetadataWrites, EachWriteReadsBackAndTouchesOnlyTheLists) {
  fileio_test::Scope io;
  for (const Sequence& s : Sequences()) {
    Movie m = BuildMovie(Options(s.lists));
    m.parts.back().bytes += s.trailing;
    const std::string dir = ScratchDir();
    const std::string path = dir + "\\seq_" + s.name + ".avi";
    ASSERT_TRUE(WriteMovie(path, m));
    ASSERT_TRUE(WriteMovie(dir + "\\seq_" + s.name + "_before.avi", m));
    std::unique_ptr<AviReader> r;
    const char* const* readBack = nullptr;  // what the movie holds
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      const std::string where = std::string(s.name) + ", write " + std::to_string(i + 1);
      if (!r || !step.sameReader) {
        r.reset(new AviReader(path.c_str()));
        ASSERT_EQ(0, r->Open()) << where;
      }
      const std::string before = ReadWhole(path);
      const char* const* t = step.texts;
      ASSERT_EQ(step.answer, r->WriteMetadata(t[0], t[1], t[2], t[3], t[4])) << where;
      const std::string after = ReadWhole(path);
      if (step.answer != 0) {
        EXPECT_TRUE(before == after) << where << ": a refused write changed the movie";
      } else {
        readBack = t;
        if (step.grows == 0) {
          EXPECT_EQ(before.size(), after.size()) << where << ": not rewritten in place";
        } else if (step.grows == 1) {
          EXPECT_GT(after.size(), before.size()) << where;
        }
      }
      ASSERT_GE(after.size(), before.size()) << where;
      const auto own = ListData(before);
      for (size_t b = 0; b < before.size(); ++b) {
        if (before[b] == after[b] || (b >= 4 && b < 8)) continue;
        bool inList = false;
        for (auto& range : own) inList = inList || (b >= range.first && b < range.second);
        ASSERT_TRUE(inList) << where << ": byte " << b << " outside the lists changed";
      }
      EXPECT_EQ(nullptr, r->file) << where << ": the file is closed again";
      AviReader fresh(path.c_str());
      ASSERT_EQ(0, fresh.Open()) << where;
      const std::string* got[5] = {&fresh.timecode, &fresh.userTimecode, &fresh.reelName, &fresh.userReelName,
                                   &fresh.comment};
      for (int k = 0; readBack && k < 5; ++k)
        EXPECT_STREQ(readBack[k], got[k]->c_str()) << where << ": text " << k;
      ExpectMedia(fresh, m, where);
    }
    if (!readBack) {
      // Never written: the movie's own texts stay.
      AviReader fresh(path.c_str());
      ASSERT_EQ(0, fresh.Open());
      EXPECT_STREQ(kLong[0], fresh.timecode.c_str()) << s.name;
    }
  }
  EXPECT_EQ(0, fileio_test::Get().openHandles);
}

const std::string* Texts(AviReader& r, int k) {
  const std::string* all[5] = {&r.timecode, &r.userTimecode, &r.reelName, &r.userReelName, &r.comment};
  return all[k];
}

// A write that fails at any of its write calls leaves the movie as it was,
// byte for byte, and the reader's texts and places as they were: each list
// rewritten in place gets its old bytes back and an append is cut back.
TEST(MetadataWrites, AFailureAtAnyWriteLeavesTheMovieAsItWas) {
  struct Case {
    const char* name;
    std::string lists;
    int writes;  // write calls of the write that succeeds
  } cases[] = {
      {"both_in_place", FullTdat(kLong) + Cdat(kLong[4]), 2},
      {"append_then_in_place", FullTdat(kLong) + Cdat("old comment!"), 3},
      {"both_appended", "", 2},
  };
  for (const Case& c : cases) {
    const std::string path = ScratchDir() + "\\fail_" + c.name + ".avi";
    const Movie m = BuildMovie(Options(c.lists));
    int n = 1;
    for (; n < 10; ++n) {
      const std::string where = std::string(c.name) + ", write call " + std::to_string(n) + " fails";
      ASSERT_TRUE(WriteMovie(path, m));
      const std::string before = ReadWhole(path);
      fileio_test::Settings failing;
      failing.failWriteNumber = n;
      fileio_test::Scope io(failing);
      AviReader r(path.c_str());
      ASSERT_EQ(0, r.Open()) << where;
      std::string was[5];
      for (int k = 0; k < 5; ++k) was[k] = *Texts(r, k);
      const HRESULT hr = r.WriteMetadata(kFirst[0], kFirst[1], kFirst[2], kFirst[3], kFirst[4]);
      if (hr == 0) break;
      EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), hr) << where;
      EXPECT_TRUE(before == ReadWhole(path)) << where << ": the movie changed";
      for (int k = 0; k < 5; ++k) EXPECT_EQ(was[k], *Texts(r, k)) << where << ": text " << k;
      EXPECT_EQ(nullptr, r.file) << where;
      // The same reader writes again once the disk takes it.
      fileio_test::Install(fileio_test::Settings());
      ASSERT_EQ(0, r.WriteMetadata(kShort[0], kShort[1], kShort[2], kShort[3], kShort[4])) << where;
      AviReader fresh(path.c_str());
      ASSERT_EQ(0, fresh.Open()) << where;
      for (int k = 0; k < 5; ++k) EXPECT_STREQ(kShort[k], Texts(fresh, k)->c_str()) << where << ": text " << k;
      ExpectMedia(fresh, m, where);
    }
    EXPECT_EQ(c.writes + 1, n) << c.name << ": every write call was failed once";
    AviReader fresh(path.c_str());
    ASSERT_EQ(0, fresh.Open());
    for (int k = 0; k < 5; ++k) EXPECT_STREQ(kFirst[k], Texts(fresh, k)->c_str()) << c.name << ": text " << k;
  }
}

// Two readers of one movie, as two processes (or readers not shared) have:
// once one has appended, the lists the other's walk saw are shadowed, and
// its write is refused with the movie as the first left it.
TEST(MetadataWrites, AWriteIntoAMovieChangedSinceItsWalkIsRefused) {
  fileio_test::Scope io;
  const std::string path = ScratchDir() + "\\changed_since_walk.avi";
  const Movie m = BuildMovie(Options(FullTdat(kLong) + Cdat("old comment!")));
  ASSERT_TRUE(WriteMovie(path, m));
  AviReader a(path.c_str()), b(path.c_str());
  ASSERT_EQ(0, a.Open());
  ASSERT_EQ(0, b.Open());
  const std::string before = ReadWhole(path);
  ASSERT_EQ(0, a.WriteMetadata(kFirst[0], kFirst[1], kFirst[2], kFirst[3], kFirst[4]));
  const std::string appended = ReadWhole(path);
  ASSERT_GT(appended.size(), before.size());
  EXPECT_EQ(E_FAIL, b.WriteMetadata(kShort[0], kShort[1], kShort[2], kShort[3], kShort[4]));
  EXPECT_TRUE(appended == ReadWhole(path)) << "the refused write changed the movie";
  EXPECT_STREQ(kLong[0], b.timecode.c_str());
  // The same when the movie was cut back to its old size: its last RIFF is
  // not the one the writer saw.
  ASSERT_EQ(0, a.WriteMetadata(kShort[0], kShort[1], kShort[2], kShort[3], kShort[4]));
  std::string shrunk = ReadWhole(path);
  AviReader c(path.c_str());
  ASSERT_EQ(0, c.Open());
  shrunk.resize(shrunk.size() - 1);
  ASSERT_TRUE(WriteWhole(path, shrunk));
  EXPECT_EQ(E_FAIL, c.WriteMetadata(kFirst[0], kFirst[1], kFirst[2], kFirst[3], kFirst[4]));
  EXPECT_TRUE(shrunk == ReadWhole(path));
  EXPECT_EQ(0, fileio_test::Get().openHandles);
}

}  // namespace
