// A COM client of the registered class, as Reelstarter is: the simulated
// build of rgmount.dll behind CoCreateInstance, its real progress dialog,
// and the simulator's log read back from its file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "QuorrelShellExt_i.h"

namespace {

const char* LogPath() { return getenv("VYR_SIMMOUNT_LOG") ? getenv("VYR_SIMMOUNT_LOG") : "sim.log"; }

std::string ReadLog() {
  std::ifstream f(LogPath());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(EndToEnd, MountCheckAndUnmountThroughCom) {
  DeleteFileA(LogPath());
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IAviContextMenu* menu = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_AviContextMenu, nullptr, CLSCTX_INPROC_SERVER, IID_IAviContextMenu,
                             reinterpret_cast<void**>(&menu)),
            S_OK);
  // The simulated build is the one registered.
  HMODULE module = GetModuleHandleW(L"rgmount.dll");
  ASSERT_NE(module, nullptr);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(module, path, MAX_PATH);
  EXPECT_NE(wcsstr(path, L"simmount"), nullptr);

  WCHAR movie[] = L"C:\\Movies\\End To End.avi";
  const ULONG bytes = static_cast<ULONG>(wcslen(movie) * sizeof(WCHAR));
  WCHAR letter = 0;
  ASSERT_EQ(menu->do_mountImage(nullptr, movie, bytes, &letter), S_OK);
  EXPECT_EQ(letter, L'D');
  ULONG mounted = 0;
  WCHAR found = 0;
  EXPECT_EQ(menu->do_checkIfAviMounted(movie, bytes, &mounted, &found), S_OK);
  EXPECT_EQ(mounted, 1u);
  EXPECT_EQ(found, L'D');
  // A second mount of the same movie is refused with the limit message,
  // which the simulator answers.
  WCHAR again = 0;
  EXPECT_EQ(menu->do_mountImage(nullptr, movie, bytes, &again), E_FAIL);
  EXPECT_EQ(again, L'D');
  EXPECT_EQ(menu->do_unmountImage(nullptr, &letter), S_OK);
  EXPECT_EQ(menu->do_checkIfAviMounted(movie, bytes, &mounted, &found), S_OK);
  EXPECT_EQ(mounted, 0u);
  menu->Release();
  CoUninitialize();

  std::string log = ReadLog();
  EXPECT_NE(log.find("CreateFile \\\\.\\QuorrelsBox"), std::string::npos);
  EXPECT_NE(log.find("CreateProcess"), std::string::npos);  // Explorer on the new drive
  EXPECT_NE(log.find("MessageBox Reelgate Mount Error"), std::string::npos);
}

}  // namespace
