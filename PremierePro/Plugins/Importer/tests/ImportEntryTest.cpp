// The shipped importer as the host loads it: its resources, every selector
// number, and its binding to the player's cache when the player is missing
// or not what it should be.
#include <gtest/gtest.h>

#include "ImportTestSupport.h"

using namespace imptest;

namespace {

// Loads the shipped importer from beside the test program; entry stays null if either the load or
// the lookup of xImportEntry fails.
struct Module {
  HMODULE module = nullptr;
  ImportEntryFn entry = nullptr;
  Module() {
    module = LoadLibraryA(PathBesideProgram("VYRImporter.prm").c_str());
    if (module)
      entry = reinterpret_cast<ImportEntryFn>(reinterpret_cast<void*>(GetProcAddress(module, "xImportEntry")));
  }
};

// Function-local static, so the module is loaded once and shared by every test in the program.
Module& Importer() {
  static Module m;
  return m;
}

// An absent resource yields an empty string, so the comparisons fail instead of dereferencing
// null.
std::string Resource(HMODULE m, int id, const char* type) {
  HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(id), type);
  if (!r) return std::string();
  HGLOBAL g = LoadResource(m, r);
  return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
}

// The four bytes of v in memory order, which on x86 is little-endian.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// One property record: the four-byte signature, the key, a zero word, the data length as a word,
// then the data itself.
std::string Property(const char* key, const std::string& data) {
  return std::string("MIB8") + key + Le32(0) + Le32(static_cast<uint32_t>(data.size())) + data;
}

TEST(ImporterModule, ExportsItsEntryAndIdentity) {
  ASSERT_NE(nullptr, Importer().entry);
  // A length byte of 16, the count of characters in the name, then the name and three zero bytes,
  // padding the field to 20 bytes.
  const std::string name("\x10VYR AVI Importer\0\0\0", 20);
  // The header words end with 6, the number of Property records that follow.
  const std::string pipl = std::string("\x01\x00", 2) + Le32(0) + Le32(6) + Property("dnik", "TPMI") +
                           Property("eman", name) + Property("ANMe", name) +
                           Property("RVPe", std::string("\x02\x00\x01\x00", 4)) + Property("RVSe", Le32(1)) +
                           Property("REVe", std::string("\x00\x00\x30\x00", 4));
  EXPECT_EQ(pipl, Resource(Importer().module, 16000, "PiPL"));
  EXPECT_EQ(std::string("\x00\x00VIVA", 6), Resource(Importer().module, 1000, "IMPT"));
}

TEST(ImporterModule, SelectorsWithoutHandlersTouchNothing) {
  SimHost host;
  ImportEntryFn entry = Importer().entry;
  ASSERT_NE(nullptr, entry);
  // The sweep runs one past each end of the selector table (-1 and 36 to 40) so that out-of-range
  // numbers are covered.
  for (int32_t s = -1; s <= 40; ++s) {
    const bool zero = s == 4 || s == 6 || s == 22 || s == 34;
    // Handled selectors are skipped here because they need real records; only the zero-answer ones
    // and those without handlers are called.
    const bool handled = (s >= 0 && s <= 35 && !zero && s != 1 && s != 3 && s != 15 && s != 16 && s != 23 &&
                          s != 24 && !(s >= 28 && s <= 33));
    if (handled) continue;
    Canaried<512> a, b;
    // The zero-list selectors answer 0, selector 28 answers 100, and every other selector reaching
    // this line answers 3.
    const int32_t want = zero ? 0 : s == 28 ? 100 : 3;
    EXPECT_EQ(want, entry(s, host.StdParms(), a.get(), b.get())) << "selector " << s;
    EXPECT_TRUE(a.TailIntact(0) && b.TailIntact(0)) << "selector " << s;
  }
}

TEST(ImporterModule, HandlersRefuseNullHostPointers) {
  SimHost host;
  ImportEntryFn entry = Importer().entry;
  ASSERT_NE(nullptr, entry);
  // A baseline of host blocks, so any host memory that a refusing handler takes and keeps shows up
  // at the end.
  const long blocks = SimHost::LiveBlocks();
  struct Row {
    int32_t selector;
    int32_t result;
  };
  // Without a player loaded; null records where the handler needs one.
  const Row rows[] = {{0, 5},  {2, 0},  {5, 5},  {7, 5},   {8, 0},  {9, 0},  {10, 5}, {11, 5}, {12, 5},
                      {13, 5}, {14, 5}, {17, 5}, {18, 5},  {19, 14}, {20, 5}, {21, 2}, {25, 5}, {26, 5},
                      {27, 5}, {35, 5}};
  for (const Row& r : rows) EXPECT_EQ(r.result, entry(r.selector, host.StdParms(), nullptr, nullptr)) << r.selector;
  // Selectors 26 and 25 are also called with null standard parameters.
  EXPECT_EQ(5, entry(26, nullptr, nullptr, nullptr));
  EXPECT_EQ(5, entry(25, nullptr, nullptr, nullptr));
  EXPECT_EQ(blocks, SimHost::LiveBlocks());
}

TEST(ImporterModule, StartUpAndSelector2WriteOnlyTheirWords) {
  SimHost host;
  ImportEntryFn entry = Importer().entry;
  Canaried<0x54> info;
  ASSERT_EQ(0, entry(0, host.StdParms(), info.get(), nullptr));
  const struct {
    uint32_t offset, value;
  } words[] = {{0x04, 1}, {0x08, 0}, {0x0c, 0}, {0x18, 0}, {0x1c, 0}, {0x20, 0}, {0x24, 0}, {0x28, 0}, {0x2c, 0},
               {0x30, 0}, {0x34, 100}, {0x38, 1}, {0x40, 0}, {0x44, 1}, {0x48, 0}, {0x4c, 0}, {0x50, 0}};
  for (auto& w : words) EXPECT_EQ(w.value, info.Word(w.offset)) << std::hex << w.offset;
  // These offsets must still hold the 0xA5 fill that Canaried starts from, meaning start-up left
  // them unwritten.
  for (uint32_t offset : {0x00u, 0x10u, 0x14u, 0x3cu}) EXPECT_EQ(0xA5A5A5A5u, info.Word(offset)) << offset;
  EXPECT_TRUE(info.TailIntact());

  Canaried<16> on, off;
  // Byte 8 decides selector 2's output: when it is set, 24 is written at offset 4; when it is
  // clear, that word keeps its fill.
  on.bytes[8] = 1;
  off.bytes[8] = 0;
  EXPECT_EQ(0, entry(2, host.StdParms(), nullptr, on.get()));
  EXPECT_EQ(24u, on.Word(4));
  EXPECT_EQ(0, entry(2, host.StdParms(), nullptr, off.get()));
  EXPECT_EQ(0xA5A5A5A5u, off.Word(4));
  EXPECT_TRUE(on.TailIntact(12) && off.TailIntact(12));

  Canaried<sizeof(ImpFileTypeRecord)> type, none;
  EXPECT_EQ(0, entry(14, host.StdParms(), nullptr, type.get()));
  const ImpFileTypeRecord* t = reinterpret_cast<const ImpFileTypeRecord*>(type.bytes);
  EXPECT_EQ(0x41564956u, t->fileType);
  EXPECT_EQ(1u, t->one);
  EXPECT_STREQ("AVI Movie", t->formatName);
  EXPECT_STREQ("AVI", t->shortName);
  EXPECT_STREQ("avi", t->extension);
  EXPECT_TRUE(type.TailIntact());
  // A non-null first argument makes selector 14 answer 301 and leave its record untouched.
  EXPECT_EQ(301, entry(14, host.StdParms(), reinterpret_cast<void*>(intptr_t(1)), none.get()));
  EXPECT_TRUE(none.TailIntact(0));
}

// Selectors that need the cache, with no usable cache: open refuses,
// release and close forget the reference, delete and move skip the cache.
void CheckWithoutCache(const char* label) {
  SimHost host;
  ImportEntryFn entry = Importer().entry;
  const long blocks = SimHost::LiveBlocks();
  // A copy of a reference movie, so the move and delete below act on a scratch file.
  std::string path = CopyRef("pic_uyvy.avi", "bind.avi");
  ASSERT_FALSE(path.empty());

  ImpFileRecord file = {};
  lstrcpynA(file.path, path.c_str(), sizeof file.path);
  void* ref = nullptr;
  EXPECT_EQ(5, entry(7, host.StdParms(), &ref, &file)) << label;
  EXPECT_EQ(nullptr, ref);
  EXPECT_EQ(nullptr, file.reader);

  // A reference the cache never made: it must not be looked at.
  Canaried<64> bogus;
  // A canaried buffer stands in for a reference; selectors 8 and 9 must null it without reading or
  // writing it, which TailIntact confirms.
  ref = bogus.get();
  EXPECT_EQ(0, entry(8, host.StdParms(), &ref, nullptr)) << label;
  EXPECT_EQ(nullptr, ref);
  ref = bogus.get();
  // Selector 9 must dispose this 24-byte host handle itself; the LiveBlocks check below catches it
  // if it does not.
  HostHandle handle = host.Tables()->memory->allocateHandle(24);
  EXPECT_EQ(0, entry(9, host.StdParms(), &ref, handle)) << label;
  EXPECT_EQ(nullptr, ref);
  EXPECT_TRUE(bogus.TailIntact(0));
  EXPECT_EQ(blocks, SimHost::LiveBlocks()) << label << ": the private handle is disposed";

  ImpSaveRecord save = {};
  std::string moved = Scratch("bind-moved.avi");
  DeleteFileA(moved.c_str());
  lstrcpynA(save.source, path.c_str(), sizeof save.source);
  lstrcpynA(save.destination, moved.c_str(), sizeof save.destination);
  save.move = 1;
  // Move and delete still work without a cache; the second delete answers 5 because the file is
  // already gone.
  EXPECT_EQ(0, entry(19, host.StdParms(), &save, nullptr)) << label;
  ImpDeleteRecord del = {};
  lstrcpynA(del.path, moved.c_str(), sizeof del.path);
  EXPECT_EQ(0, entry(20, host.StdParms(), &del, nullptr)) << label;
  EXPECT_FALSE(Exists(moved)) << label;
  EXPECT_EQ(5, entry(20, host.StdParms(), &del, nullptr)) << label << ": nothing left to delete";
}

typedef void (*SetModeFn)(int);

TEST(ImporterBinding, MissingOrWrongPlayerIsNeverUsed) {
  ASSERT_NE(nullptr, Importer().entry);
  // The player must not already be in the process, or the first case would not be "no player".
  ASSERT_EQ(nullptr, GetModuleHandleA("VYRPlayer.prm"));
  CheckWithoutCache("no player");

  // Loaded from a subfolder, but registered under the module name VYRPlayer.prm, as the next
  // assertion checks.
  HMODULE noExport = LoadLibraryA(PathBesideProgram("fake-player-noexport\\VYRPlayer.prm").c_str());
  ASSERT_NE(nullptr, noExport);
  ASSERT_EQ(noExport, GetModuleHandleA("VYRPlayer.prm"));
  CheckWithoutCache("no getReader");
  FreeLibrary(noExport);
  // The last reference is dropped, so the next load below is a fresh module.
  ASSERT_EQ(nullptr, GetModuleHandleA("VYRPlayer.prm"));

  HMODULE fake = LoadLibraryA(PathBesideProgram("fake-player-export\\VYRPlayer.prm").c_str());
  ASSERT_NE(nullptr, fake);
  SetModeFn setMode = reinterpret_cast<SetModeFn>(reinterpret_cast<void*>(GetProcAddress(fake, "FakePlayerSetMode")));
  ASSERT_NE(nullptr, setMode);
  const char* labels[] = {"", "wrong first guard", "wrong second guard", "null cache"};
  // Modes 1 to 3 spoil the first guard, spoil the second guard, or return a null cache; each must
  // leave the importer without a cache.
  for (int mode = 1; mode <= 3; ++mode) {
    setMode(mode);
    CheckWithoutCache(labels[mode]);
  }

  // The same module with both guards right is bound and used.
  setMode(0);
  SimHost host;
  SimImportedFile file(host, Importer().entry);
  std::string path = CopyRef("pic_uyvy.avi", "bind-ok.avi");
  EXPECT_EQ(0, file.Open(path));
  EXPECT_NE(nullptr, file.Reader());
  // 96 is the width of the pic_uyvy reference movie, showing the frame came through the bound
  // cache.
  EXPECT_EQ(96, file.Info().width);
  file.Close();
  // Once bound, the player is pinned: its readers may sit in our calls;
  // and the importer, whose reader sat in the player's cache, is pinned too.
  FreeLibrary(fake);
  // The player is still loaded after the test's own FreeLibrary, so another reference keeps it.
  EXPECT_NE(nullptr, GetModuleHandleA("VYRPlayer.prm"));
  FreeLibrary(Importer().module);
  // Freeing the test's reference to the importer likewise leaves it loaded at the same address.
  EXPECT_EQ(Importer().module, GetModuleHandleA("VYRImporter.prm"));
}

}  // namespace
