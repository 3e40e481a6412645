// Command-line stand-in for the host: loads the playback plug-in the way the
// host does and drives its selectors.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "SimHost.h"

namespace {

// Prints a four-character code most significant byte first, quoted, with each unprintable byte
// shown as '?'. Zero prints as a bare 0. E.g. 0x41424344 gives 'ABCD'.
std::string FourChars(uint32_t v) {
  if (v == 0) return "0";
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((v >> shift) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return "'" + s + "'";
}

// Loads the plug-in and starts it as host version 800, with queries 1 and 2 set to 1920 and 1080.
// It then prints the answers to selectors 1, 14, 67 and 7, and the host blocks still live after
// unloading.
int Describe(const char* pluginPath) {
  LoadedPlugin plugin;
  if (!plugin.Load(pluginPath, "xPlayEntry")) {
    std::printf("cannot load %s (error %lu)\n", pluginPath, GetLastError());
    return 1;
  }
  SimHost host(800);
  host.SetQuery(1, 1920);
  host.SetQuery(2, 1080);

  char reply[64] = {};
  int32_t r = plugin.entry(1, host.StdParms(), reply, nullptr);
  std::printf("startup (host version 800): result %d, module GUID %s\n", r, reply);

  std::printf("file types:\n");
  // Selector 14 gets the index in its second data pointer. The list ends at the first nonzero
  // result.
  for (int32_t index = 0;; ++index) {
    uint32_t record[16] = {};
    r = plugin.entry(14, host.StdParms(), record, reinterpret_cast<void*>(intptr_t(index)));
    if (r != 0) {
      std::printf("  index %d: result %d (end of list)\n", index, r);
      break;
    }
    std::printf("  %2d: type %-6s subtype %-6s class %s  %u %u %u %u\n", index, FourChars(record[0]).c_str(),
                FourChars(record[1]).c_str(), FourChars(record[2]).c_str(), record[3], record[4], record[5],
                record[6]);
  }

  unsigned char format[0x120] = {};
  r = plugin.entry(67, host.StdParms(), nullptr, format);
  uint32_t w, h, flag;
  // Width, height and the flag are read from fixed offsets of the 0x120-byte format record, and
  // the four pixel-format characters from 0x14. memcpy avoids unaligned reads.
  std::memcpy(&w, format + 0x0c, 4);
  std::memcpy(&h, format + 0x10, 4);
  std::memcpy(&flag, format + 0x114, 4);
  std::printf("preferred format: result %d, %ux%u, pixels \"%.4s\", flag %u\n", r, w, h,
              reinterpret_cast<char*>(format + 0x14), flag);

  typedef void*(HOST_API * GetReaderFn)(void);
  GetReaderFn getReader = reinterpret_cast<GetReaderFn>(
      reinterpret_cast<void*>(GetProcAddress(plugin.module, "getReader")));
  std::printf("reader cache at %p\n", getReader ? getReader() : nullptr);
  r = plugin.entry(7, host.StdParms(), nullptr, nullptr);
  std::printf("selector 7: result %d (unsupported)\n", r);
  plugin.Unload();
  std::printf("host blocks still live: %ld\n", SimHost::LiveBlocks());
  return 0;
}

void Usage() {
  std::printf(
      "usage: vyrhost describe <VYRPlayer.prm>\n"
      "  describe  load the playback plug-in and print its start-up, file-type\n"
      "            and preferred-format answers\n");
}

}  // namespace

int RunImportCommand(int argc, char** argv);
void ImportUsage();

// Commands other than describe go to RunImportCommand. Only when it returns a negative value are
// both usages printed, with exit code 2.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "describe") == 0) return Describe(argv[2]);
  int imported = RunImportCommand(argc, argv);
  if (imported >= 0) return imported;
  Usage();
  ImportUsage();
  return 2;
}
