// Descriptor initialisers, the SSE2 flag, the kernel choice, the colour
// tables and start-up.
#include <string.h>

#include "CpuInfo.h"
#include "PixelKernels.h"
#include "PixelLib.h"

// Zero until InitPixelLibrary runs. PixelSse2Usable accepts only the exact value kPixelSse2Bit, so
// any other value sends every entry to its generic kernel.
int32_t Sse2Flag = 0;

namespace {
// E_POINTER as a signed 32-bit result, returned by both initialisers when the descriptor pointer
// is null.
const int32_t kEPointer = static_cast<int32_t>(0x80004003u);
}

int32_t InitPixelOpDesc(PixelOpDesc* desc, const void* src, void* dst, uint32_t fourcc,
                        uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes,
                        int32_t height) {
  if (!desc) return kEPointer;
  desc->src = src;
  desc->dst = dst;
  desc->fourcc = fourcc;
  desc->width = width;
  desc->srcRowBytes = srcRowBytes;
  desc->dstRowBytes = dstRowBytes;
  desc->height = height;
  return 0;
}

int32_t InitTransitionDesc(PixelOpDesc* desc, const void* src, const void* srcB, void* dst,
                           uint32_t fourcc, uint32_t width, int32_t srcRowBytes,
                           int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                           float progress, float param1, float param2, int32_t mode) {
  if (!desc) return kEPointer;
  // Fills the seven plain fields first, then the transition fields. Its result can be ignored
  // because desc is already known to be non-null.
  InitPixelOpDesc(desc, src, dst, fourcc, width, srcRowBytes, dstRowBytes, height);
  desc->srcB = srcB;
  desc->srcBRowBytes = srcBRowBytes;
  desc->progress = progress;
  desc->param1 = param1;
  desc->param2 = param2;
  desc->mode = mode;
  return 0;
}

// All three tests must hold. The pitch is tested as unsigned, which keeps its low four bits, so a
// negative pitch passes when it is a multiple of 16: -3840 & 15 is 0.
int PixelSse2Usable(const void* dst, int32_t dstRowBytes) {
  return Sse2Flag == kPixelSse2Bit && (reinterpret_cast<uintptr_t>(dst) & 15) == 0 &&
         (static_cast<uint32_t>(dstRowBytes) & 15) == 0;
}

const double kPixelMatrix601[3][3] = {
    {0.257, 0.504, 0.098}, {-0.148, -0.291, 0.439}, {0.439, -0.368, -0.071}};
const double kPixelMatrix709[3][3] = {
    {0.183, 0.614, 0.062}, {-0.101, -0.338, 0.439}, {0.439, -0.399, -0.040}};

// Width 999 gets the BT.601 rows and width 1000 or more gets BT.709, the same split the direct
// 16-bit to UYVY kernel makes.
const double (*PixelMatrixForWidth(uint32_t width))[3] {
  return width < kPixelHdWidth ? kPixelMatrix601 : kPixelMatrix709;
}

double PixelMatrix601x4[3][3];
double PixelMatrix709x4[3][3];
double PixelMatrix601d64[3][3];
double PixelMatrix709d64[3][3];
double PixelMatrix601x1024[3][3];
double PixelMatrix709x1024[3][3];

const int16_t kPixelWeights601[3][3] = {
    {3208, 16519, 8414}, {14392, -9535, -4857}, {-2340, -12052, 14392}};
const int16_t kPixelWeights709[3][3] = {
    {2032, 20120, 5997}, {14385, -11076, -3310}, {-1311, -13074, 14385}};

// Every scaled table is derived from the two constant matrices, so calling this again rewrites the
// same values.
void BuildMatrixTables() {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      PixelMatrix601x4[r][c] = kPixelMatrix601[r][c] * 4.0;
      PixelMatrix709x4[r][c] = kPixelMatrix709[r][c] * 4.0;
      PixelMatrix601d64[r][c] = kPixelMatrix601[r][c] / 64.0;
      PixelMatrix709d64[r][c] = kPixelMatrix709[r][c] / 64.0;
      PixelMatrix601x1024[r][c] = kPixelMatrix601[r][c] * 1024.0;
      PixelMatrix709x1024[r][c] = kPixelMatrix709[r][c] * 1024.0;
    }
  }
}

int32_t InitPixelLibrary() {
  CpuInfo info;
  // Zeroed before GetCpuInfo so any field it leaves unset reads as 0, and a clear osSupport bit
  // then means no SSE2.
  memset(&info, 0, sizeof(info));
  GetCpuInfo(&info);
  Sse2Flag = (info.osSupport & kCpuSse2) ? kPixelSse2Bit : 0;
  BuildMatrixTables();
  return 0;
}

PixelOpDesc PlainPixelOpDesc(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                             int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d;
  // Only the seven plain fields are set, and srcB through mode keep whatever the stack held. This
  // descriptor therefore suits only kernels that read the plain fields.
  InitPixelOpDesc(&d, src, dst, kPixelNoFourcc, width, srcRowBytes, dstRowBytes, height);
  return d;
}
