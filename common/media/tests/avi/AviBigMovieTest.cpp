// An OpenDML movie past 1 GiB made by ffmpeg: super indexes, standard index
// chunks and the AVIX segment, checked frame by frame and chunk by chunk
// against ffmpeg's checksums of what it stored.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <vector>

#include "AviReader.h"
#include "AviTestSupport.h"
#include "FileIoTesting.h"

using namespace avitest;

namespace {

// Hashes the bytes with the Windows MD5 provider and returns 32 lowercase hex digits; if any call
// fails the result is empty, so it never matches a checksum line.
std::string Md5(const void* data, size_t bytes) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  std::string hex;
  if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
      CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
      CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes), 0)) {
    BYTE digest[16];
    DWORD size = sizeof digest;
    if (CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0)) {
      char text[3];
      for (BYTE b : digest) {
        std::snprintf(text, sizeof text, "%02x", b);
        hex += text;
      }
    }
  }
  // Each handle is released whichever step failed; a zero handle was never acquired.
  if (hash) CryptDestroyHash(hash);
  if (provider) CryptReleaseContext(provider, 0);
  return hex;
}

// Reads one checksum per line; a missing file gives an empty list, which the frame count check
// then catches.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(OpenDmlPastOneGigabyte, FramesAndSoundMatchFfmpeg) {
  std::string dir = EnvPath("VYR_AVI_BIG");
  std::string path = dir + "\\big.avi";
  std::vector<std::string> frames = Lines(dir + "\\big.video.md5"), sound = Lines(dir + "\\big.audio.md5");
  uint32_t frameCount = 0;
  uint64_t samples = 0;
  std::ifstream(dir + "\\big.counts") >> frameCount >> samples;
  ASSERT_EQ(66u, frameCount);
  fileio_test::Settings s;
  // With 4096-byte sectors forced, every transfer must keep that alignment; the last assertion
  // checks this through misalignedTransfers.
  s.forcedSectorSize = 4096;
  fileio_test::Scope io(s);
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  EXPECT_TRUE(r.superIndexSeen[0] && r.superIndexSeen[1]);
  EXPECT_GT(r.riffPosition, 1ull << 30);  // the AVIX segment was walked
  ASSERT_EQ(frameCount, r.frameCount);
  ASSERT_EQ(frames.size(), r.frameCount);
  uint64_t last;
  uint32_t length;
  ASSERT_EQ(0, r.LocateFrame(frameCount - 1, &last, &length));
  // The last frame lies past the second RIFF's start, so its index entry came from the AVIX
  // segment.
  EXPECT_GT(last, r.riffPosition);
  // Each frame is 3840 x 2160 pixels at 2 bytes each, so 16,588,800 bytes, the length each frame
  // checksum covers.
  EXPECT_EQ(3840u * 2160 * 2, r.format.format.biSizeImage);

  AlignedBuffer buffer(r.ReadBufferSize());
  for (uint32_t f = 0; f < r.frameCount; ++f) {
    void* data = nullptr;
    ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << f;
    ASSERT_EQ(frames[f], Md5(data, r.format.format.biSizeImage)) << f;
  }
  ASSERT_TRUE(buffer.GuardIntact());

  EXPECT_EQ(samples, r.GetAudioSampleCount());
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint64_t at = 0;
  for (size_t chunk = 0; chunk < sound.size(); ++chunk) {
    void* data = nullptr;
    uint32_t count = 0;
    // The event is manual-reset, so it is cleared before each read.
    ResetEvent(ov.hEvent);
    ASSERT_EQ(0, r.ReadAudio(at, &data, &count, &ov)) << chunk;
    // A sample frame is 4 bytes here. Advancing by the count returned makes each read start where
    // the last one ended, so the reads cover every checksum line in order.
    ASSERT_EQ(sound[chunk], Md5(data, count * 4u)) << chunk;
    at += count;
  }
  EXPECT_EQ(samples, at);
  CloseHandle(ov.hEvent);
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
}

}  // namespace
