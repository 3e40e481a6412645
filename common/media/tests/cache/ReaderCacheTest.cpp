// The reader cache: get-or-open, release, close by path, the guard layout,
// and the one cache shared by the player and an importer-like library.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "MovieBuilder.h"
#include "ReaderCache.h"
#include "ReaderFactory.h"

using namespace avitest;

namespace {

const uint32_t kAvi = kFileTypeAvi;

std::string Copy(const char* ref, const std::string& name) {
  std::string path = ScratchDir() + "\\" + name;
  EXPECT_TRUE(CopyFileA(Ref(ref).c_str(), path.c_str(), FALSE));
  return path;
}

// Reads one frame so that the reader holds its unbuffered handle.
void TouchFrame(MediaReader* r) {
  AlignedBuffer buffer(r->ReadBufferSize());
  void* data;
  ASSERT_EQ(0, r->ReadFrame(0, buffer.data(), &data));
}

TEST(ReaderCache, GuardWordsThroughTheSharedLayout) {
  ReaderCache cache;
  EXPECT_TRUE(ReaderCache::HasValidGuards(&cache));
  uint32_t second;
  std::memcpy(&second, reinterpret_cast<const uint8_t*>(&cache) + kReaderCacheGuard2Offset, 4);
  EXPECT_EQ(kReaderCacheGuard2, second);
  EXPECT_EQ(&cache.guard2, reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&cache) + kReaderCacheGuard2Offset));
  // The shipped 32-bit build: the guards at offsets 0 and 16.
  if (sizeof(void*) == 4) EXPECT_EQ(16u, kReaderCacheGuard2Offset);
  cache.guard2 = 0;
  EXPECT_FALSE(ReaderCache::HasValidGuards(&cache));
  cache.guard2 = kReaderCacheGuard2;
  EXPECT_FALSE(ReaderCache::HasValidGuards(nullptr));
}

TEST(ReaderCache, SamePathSameReaderUntilTheLastRelease) {
  std::string path = Copy("uyvy.avi", "cache1.avi");
  ReaderCache cache;
  MediaReader *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, cache.OpenReader(path.c_str(), kAvi, false, &a));
  // Type and still flag of later calls are not looked at.
  ASSERT_EQ(0, cache.OpenReader(path.c_str(), 0x4A504547, true, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->refCount);
  EXPECT_EQ(1u, cache.readers.size());
  EXPECT_EQ(10u, a->frameCount);
  cache.ReleaseReader(a);
  EXPECT_EQ(1u, cache.readers.size());
  cache.ReleaseReader(b);
  EXPECT_TRUE(cache.readers.empty());
  cache.ReleaseReader(nullptr);
}

// Windows names one file in many ways: every spelling finds the one reader
// its file was first opened with, and closes its handle.
TEST(ReaderCache, OneFileOneReaderWhateverItsPathSpelling) {
  fileio_test::Scope io;
  const std::string path = Copy("uyvy.avi", "Spelt Many Ways.avi");
  char shortName[MAX_PATH] = {};
  ASSERT_NE(0u, GetShortPathNameA(path.c_str(), shortName, MAX_PATH));
  char cwd[MAX_PATH];
  ASSERT_NE(0u, GetCurrentDirectoryA(MAX_PATH, cwd));
  ASSERT_TRUE(SetCurrentDirectoryA(ScratchDir().c_str()));
  std::string upper = path, slashes = path;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  const std::string spellings[] = {path,
                                   upper,
                                   "Spelt Many Ways.avi",
                                   ".\\spelt many ways.AVI",
                                   ScratchDir() + "\\..\\" + ScratchDir().substr(ScratchDir().rfind('\\') + 1) +
                                       "\\Spelt Many Ways.avi",
                                   shortName,
                                   "\\\\?\\" + path,
                                   slashes};
  ASSERT_NE(path, std::string(shortName));
  ReaderCache cache;
  std::vector<MediaReader*> got;
  for (const std::string& s : spellings) {
    MediaReader* r = nullptr;
    ASSERT_EQ(0, cache.OpenReader(s.c_str(), kAvi, false, &r)) << s;
    got.push_back(r);
    EXPECT_EQ(got.front(), r) << s;
  }
  EXPECT_EQ(1u, cache.readers.size());
  EXPECT_EQ(LONG(got.size()), got.front()->refCount);
  EXPECT_EQ(path, got.front()->path) << "the reader keeps the spelling it was made with";
  TouchFrame(got.front());
  ASSERT_NE(nullptr, got.front()->file);
  EXPECT_EQ(0, cache.CloseFileForPath(".\\SPELT MANY WAYS.AVI"));
  EXPECT_EQ(nullptr, got.front()->file);
  for (MediaReader* r : got) cache.ReleaseReader(r);
  EXPECT_TRUE(cache.readers.empty());
  // Another file is another reader, a copy included.
  const std::string other = Copy("uyvy.avi", "spelt_copy.avi");
  MediaReader *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, cache.OpenReader(path.c_str(), kAvi, false, &a));
  ASSERT_EQ(0, cache.OpenReader(other.c_str(), kAvi, false, &b));
  EXPECT_NE(a, b);
  cache.ReleaseReader(a);
  cache.ReleaseReader(b);
  EXPECT_TRUE(cache.readers.empty());
  SetCurrentDirectoryA(cwd);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(c));
  return s;
}

// A move or delete through one spelling moves or detaches the file's one
// reader; a reader never reads a file made at its path behind its back.
TEST(ReaderCache, MovesAndDeletesFollowTheFileNotItsSpelling) {
  fileio_test::Scope io;
  const std::string p = Copy("uyvy.avi", "follow_p.avi"), q = ScratchDir() + "\\follow_q.avi";
  DeleteFileA(q.c_str());
  ReaderCache cache;
  MediaReader *r = nullptr, *again = nullptr, *fresh = nullptr;
  ASSERT_EQ(0, cache.OpenReader(p.c_str(), kAvi, false, &r));
  TouchFrame(r);
  const std::string key = ReaderCache::KeyOf(Upper(p));
  EXPECT_EQ(0, cache.CloseFileForPath(Upper(p)));
  ASSERT_TRUE(MoveFileA(Upper(p).c_str(), q.c_str()));
  ASSERT_EQ(0, cache.MovedFile(Upper(p), q, key));
  EXPECT_EQ(q, r->path);
  TouchFrame(r);
  ASSERT_EQ(0, cache.OpenReader(Upper(q).c_str(), kAvi, false, &again));
  EXPECT_EQ(r, again);
  cache.ReleaseReader(again);
  // A new movie at the old path is itself.
  ASSERT_TRUE(CopyFileA(Ref("small.avi").c_str(), p.c_str(), FALSE));
  ASSERT_EQ(0, cache.OpenReader(p.c_str(), kAvi, false, &fresh));
  EXPECT_NE(r, fresh);
  EXPECT_EQ(16, fresh->format.format.biWidth);
  EXPECT_EQ(64, r->format.format.biWidth);
  // Deleted through another spelling: the reader leaves the cache and
  // reads nothing more; a movie made at its path is another reader.
  const std::string qKey = ReaderCache::KeyOf(Upper(q));
  EXPECT_EQ(0, cache.CloseFileForPath(Upper(q)));
  ASSERT_TRUE(DeleteFileA(Upper(q).c_str()));
  ASSERT_EQ(0, cache.DeletedFile(Upper(q), qKey));
  ASSERT_TRUE(CopyFileA(Ref("small.avi").c_str(), q.c_str(), FALSE));
  AlignedBuffer buffer(r->ReadBufferSize());
  void* data;
  EXPECT_NE(0, r->ReadFrame(0, buffer.data(), &data));
  ASSERT_EQ(0, cache.OpenReader(q.c_str(), kAvi, false, &again));
  EXPECT_NE(r, again);
  cache.ReleaseReader(again);
  cache.ReleaseReader(r);
  // Replaced behind the cache's back (the old file kept elsewhere, so that
  // no file index is reused): the reader refuses the new file.
  fresh->CloseFile();
  DeleteFileA((p + ".old").c_str());
  ASSERT_TRUE(MoveFileA(p.c_str(), (p + ".old").c_str()));
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), p.c_str(), FALSE));
  AlignedBuffer small(fresh->ReadBufferSize());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), fresh->ReadFrame(0, small.data(), &data));
  cache.ReleaseReader(fresh);
  EXPECT_TRUE(cache.readers.empty());
  EXPECT_EQ(0, fileio_test::Get().openHandles);
  DeleteFileA((p + ".old").c_str());
  DeleteFileA(p.c_str());
  DeleteFileA(q.c_str());
}

TEST(ReaderCache, ArgumentsAndUnknownTypes) {
  ReaderCache cache;
  MediaReader* r = reinterpret_cast<MediaReader*>(0x1234);
  EXPECT_EQ(E_POINTER, cache.OpenReader(nullptr, kAvi, false, &r));
  EXPECT_EQ(E_POINTER, cache.OpenReader("x.avi", kAvi, false, nullptr));
  EXPECT_EQ(E_INVALIDARG, cache.OpenReader("", kAvi, false, &r));
  EXPECT_EQ(E_OUTOFMEMORY, cache.OpenReader(Ref("uyvy.avi").c_str(), 0x4A504547, false, &r));  // 'JPEG'
  EXPECT_EQ(reinterpret_cast<MediaReader*>(0x1234), r);
  EXPECT_TRUE(cache.readers.empty());
  EXPECT_EQ(E_POINTER, cache.CloseFileForPath(""));
}

TEST(ReaderCache, FailedOpenIsNotCachedAndIsTriedAgain) {
  std::string path = ScratchDir() + "\\broken.avi";
  ASSERT_TRUE(WriteWhole(path, "RIFF\4\0\0\0WAVE"));
  ReaderCache cache;
  MediaReader* r = reinterpret_cast<MediaReader*>(0x1234);
  EXPECT_EQ(E_FAIL, cache.OpenReader(path.c_str(), kAvi, false, &r));
  EXPECT_EQ(nullptr, r);
  EXPECT_TRUE(cache.readers.empty());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            cache.OpenReader((ScratchDir() + "\\missing.avi").c_str(), kAvi, false, &r));
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  ASSERT_EQ(0, cache.OpenReader(path.c_str(), kAvi, false, &r));
  cache.ReleaseReader(r);
}

TEST(ReaderCache, CloseFileForPathMatchesTheExtensionExactly) {
  fileio_test::Scope io;
  struct {
    const char* name;
    bool closes;
  } cases[] = {{"clip.avi", true}, {"CLIP2.AVI", true}, {"clip3.Avi", false}, {"clip4.avi.bak", true},
               {"clip5.mov", false}};
  ReaderCache cache;
  for (auto& c : cases) {
    std::string path = Copy("small.avi", c.name);
    MediaReader* r = nullptr;
    ASSERT_EQ(0, cache.OpenReader(path.c_str(), kAvi, false, &r)) << c.name;
    TouchFrame(r);
    ASSERT_NE(nullptr, r->file);
    EXPECT_EQ(0, cache.CloseFileForPath(path));
    EXPECT_EQ(c.closes, r->file == nullptr) << c.name;
    // Closed, the file can be deleted; the reader stays cached and reopens.
    EXPECT_EQ(c.closes, DeleteFileA(path.c_str()) != 0) << c.name;
    if (!c.closes) {
      r->CloseFile();
      EXPECT_TRUE(DeleteFileA(path.c_str()));
    }
    EXPECT_EQ(1u, cache.readers.size());
    cache.ReleaseReader(r);
  }
  EXPECT_EQ(0, cache.CloseFileForPath("not-cached.avi"));
}

TEST(ReaderCache, DestructionDeletesEveryCachedReader) {
  fileio_test::Scope io;
  std::string a = Copy("small.avi", "destroy1.avi"), b = Copy("small.avi", "destroy2.avi");
  {
    std::unique_ptr<ReaderCache> cache(new ReaderCache);
    MediaReader *ra, *rb;
    ASSERT_EQ(0, cache->OpenReader(a.c_str(), kAvi, false, &ra));
    ASSERT_EQ(0, cache->OpenReader(b.c_str(), kAvi, false, &rb));
    ASSERT_EQ(0, cache->OpenReader(b.c_str(), kAvi, false, &rb));
    TouchFrame(ra);
    TouchFrame(rb);
    EXPECT_EQ(2, fileio_test::Get().openHandles);
  }
  EXPECT_EQ(0, fileio_test::Get().openHandles);
  EXPECT_TRUE(DeleteFileA(a.c_str()));
  EXPECT_TRUE(DeleteFileA(b.c_str()));
}

TEST(ReaderCache, ThreadsShareOneReader) {
  std::string path = Copy("small.avi", "threads.avi");
  ReaderCache cache;
  std::vector<std::thread> threads;
  volatile LONG failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        MediaReader* r = nullptr;
        if (cache.OpenReader(path.c_str(), kAvi, false, &r) != 0 || !r) {
          InterlockedIncrement(&failures);
          continue;
        }
        cache.ReleaseReader(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures);
  EXPECT_TRUE(cache.readers.empty());
}

template <typename F>
F Proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The player's cache used through this program's build and the importer-like
// library's build, unloaded in both orders.
struct Stub {
  HMODULE module = nullptr;
  HRESULT (*open)(const char*, MediaReader**) = nullptr;
  void (*release)(MediaReader*) = nullptr;
  HRESULT (*closeFile)(const char*) = nullptr;
  void* (*cache)() = nullptr;
  bool Load() {
    module = LoadLibraryA("media_importer_stub.dll");
    if (!module) return false;
    open = Proc<decltype(open)>(module, "StubOpenReader");
    release = Proc<decltype(release)>(module, "StubReleaseReader");
    closeFile = Proc<decltype(closeFile)>(module, "StubCloseFileForPath");
    cache = Proc<decltype(cache)>(module, "StubCache");
    return open && release && closeFile && cache;
  }
};

ReaderCache* PlayerCache(HMODULE player) {
  typedef void*(__cdecl * GetReaderFn)();
  auto getReader = Proc<GetReaderFn>(player, "getReader");
  return getReader ? static_cast<ReaderCache*>(getReader()) : nullptr;
}

TEST(ReaderCacheAcrossModules, ReadersMadeByEitherBuild) {
  std::string mine = Copy("uyvy.avi", "mine.avi"), theirs = Copy("v210.avi", "theirs.avi");
  std::string video = ReadWhole(Ref("v210.video"));
  for (bool importerFirst : {true, false}) {
    HMODULE player = LoadLibraryA("VYRPlayer.prm");
    ASSERT_NE(nullptr, player);
    Stub stub;
    ASSERT_TRUE(stub.Load());
    ReaderCache* cache = PlayerCache(player);
    ASSERT_TRUE(ReaderCache::HasValidGuards(cache));
    ASSERT_EQ(static_cast<void*>(cache), stub.cache());
    ASSERT_TRUE(cache->readers.empty());

    // The library opens, this program finds the same reader and reads with
    // the library's code.
    MediaReader *fromStub = nullptr, *found = nullptr;
    ASSERT_EQ(0, stub.open(theirs.c_str(), &fromStub));
    ASSERT_EQ(0, cache->OpenReader(theirs.c_str(), kAvi, false, &found));
    EXPECT_EQ(fromStub, found);
    EXPECT_EQ(2, found->refCount);
    AlignedBuffer buffer(found->ReadBufferSize());
    void* data;
    ASSERT_EQ(0, found->ReadFrame(2, buffer.data(), &data));
    EXPECT_EQ(0, std::memcmp(data, video.data() + 2 * 7680, 7680));
    cache->ReleaseReader(found);
    // This program opens; the library finds, closes, releases and deletes it.
    MediaReader *fromMe = nullptr, *again = nullptr;
    ASSERT_EQ(0, cache->OpenReader(mine.c_str(), kAvi, false, &fromMe));
    ASSERT_EQ(0, stub.open(mine.c_str(), &again));
    EXPECT_EQ(fromMe, again);
    TouchFrame(again);
    EXPECT_EQ(0, stub.closeFile(mine.c_str()));
    EXPECT_EQ(nullptr, fromMe->file);
    cache->ReleaseReader(fromMe);
    stub.release(again);
    EXPECT_EQ(1u, cache->readers.size());

    if (importerFirst) {
      // The library pinned itself when it cached its reader: unloading it
      // leaves its code in place for the reader still in the player's map.
      FreeLibrary(stub.module);
      EXPECT_NE(nullptr, GetModuleHandleA("media_importer_stub.dll"));
      ASSERT_EQ(0, fromStub->ReadFrame(0, buffer.data(), &data));
      EXPECT_EQ(0, std::memcmp(data, video.data(), 7680));
      FreeLibrary(player);
    } else {
      // The player's unload deletes the library's reader with the library's code.
      FreeLibrary(player);
      EXPECT_EQ(nullptr, GetModuleHandleA("VYRPlayer.prm"));
      FreeLibrary(stub.module);
    }
    EXPECT_EQ(nullptr, GetModuleHandleA("VYRPlayer.prm"));
    // Every reader was deleted with its handle: the files can go.
    EXPECT_TRUE(DeleteFileA(theirs.c_str())) << GetLastError();
    ASSERT_TRUE(CopyFileA(Ref("v210.avi").c_str(), theirs.c_str(), FALSE));
  }
}

}  // namespace
