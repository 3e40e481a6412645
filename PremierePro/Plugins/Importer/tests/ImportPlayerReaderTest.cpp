// A reader the shipped player made for its own playback, found in its cache
// by the importer and used for the host's frames, then deleted by the
// importer's release once the player has let it go.
#include <gtest/gtest.h>

#include "AviReader.h"
#include "ImportEntry.h"
#include "ImportTestSupport.h"
#include "PixelLib.h"
#include "PlayerClip.h"
#include "ReaderCache.h"

using namespace imptest;

namespace {

TEST(PlayerMadeReader, TheImporterReadsAndFreesIt) {
  InitPixelLibrary();
  SimHost host{800};
  AddImporterSuites(host);
  const std::string clip = Ref("ntsc.avi");
  PlayerClip player(host, clip, 3);
  ASSERT_NE(nullptr, player.Instance());
  // Started as the host starts it, before its instance: it answered with its id.
  EXPECT_EQ(player.StartUpReply(), "C893439D-8565-45ba-9E33-0B033E38B7A1");
  HostStdParms* p = host.StdParms();

  // The player's reader, made by the player's own code.
  ReaderCache* cache = BindReaderCache();
  ASSERT_NE(nullptr, cache);
  // Cached by the file itself, whatever spelling opened it.
  const std::string key = ReaderCache::KeyOf(clip);
  ASSERT_EQ(1u, cache->readers.count(key));
  MediaReader* made = cache->readers[key];
  HMODULE owner = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 *reinterpret_cast<LPCSTR*>(made), &owner));
  EXPECT_EQ(player.Module(), owner) << "its operations are the player's";
  const LONG held = made->refCount;

  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(clip));
  EXPECT_EQ(static_cast<void*>(made), file.Reader());
  EXPECT_EQ(held + 1, made->refCount);
  EXPECT_EQ(720, file.Info().width);
  EXPECT_EQ(2, file.Info().fieldOrder);
  // Its frames, raw and converted, are the file's as this program reads it.
  AviReader mine(clip.c_str());
  ASSERT_EQ(0, mine.Open());
  avitest::AlignedBuffer buffer(mine.ReadBufferSize());
  for (uint32_t f = 0; f < 3; ++f) {
    void* stored = nullptr;
    ASSERT_EQ(0, mine.ReadFrame(f, buffer.data(), &stored));
    ImpRawFrameRequest req = {};
    req.reader = file.Reader();
    req.frame = f;
    void* data = nullptr;
    ASSERT_EQ(0, xImportEntry(17, p, &req, &data)) << f;
    EXPECT_EQ(0, std::memcmp(data, stored, 720 * 486 * 2)) << f;
    EXPECT_EQ(0, xImportEntry(18, p, data, nullptr));
    std::vector<uint8_t> pixels;
    int32_t rowBytes = 0;
    ASSERT_EQ(0, file.Frame(f, Fourcc("uyvy"), 720, 486, &pixels, &rowBytes)) << f;
    ASSERT_EQ(1440, rowBytes);
    EXPECT_EQ(0, std::memcmp(pixels.data(), stored, 720 * 486 * 2)) << f;
    ASSERT_EQ(0, file.Frame(f, Fourcc("bgra"), 180, 121, &pixels, nullptr)) << f;
  }

  // The player lets go; the importer's release deletes the player's reader.
  EXPECT_TRUE(player.Dispose());
  EXPECT_EQ(1u, cache->readers.count(key));
  EXPECT_EQ(1, made->refCount);
  file.Close();
  EXPECT_EQ(0u, cache->readers.count(key));
}

}  // namespace
