// The pixel library's entry points: frame descriptor, SSE2 flag, start-up,
// colour matrices and the conversion, stretch entries.
//
// Every entry builds a PixelOpDesc on its own stack and hands it to one of two
// kernels: the SSE2 kernel when Sse2Flag is 4 and PixelSse2Usable() accepts
// the destination, the generic kernel otherwise. The choice is made once per
// call. Kernels have the signature PixelKernel; the tests call them directly.
#pragma once
#include <stdint.h>

// The frame descriptor. The first seven fields are the plain form, all
// thirteen the transition form (second source, progress, two parameters and a
// mode whose meaning belongs to the operation). A kernel may use the fields
// of its own descriptor as working row pointers and counters.
struct PixelOpDesc {
  const void* src;      // first byte of the first stored source row (source A)
  void* dst;            // first byte of the first destination row
  uint32_t fourcc;      // 0xFFFFFFFF in plain conversions; layout code for effects
  uint32_t width;       // pixels per row
  int32_t srcRowBytes;  // bytes from one stored source row to the next
  int32_t dstRowBytes;  // bytes from one destination row to the next
  int32_t height;       // row count; the sign selects the source row order
  const void* srcB;     // second source
  int32_t srcBRowBytes;
  float progress;
  float param1;
  float param2;
  int32_t mode;
};

typedef void (*PixelKernel)(PixelOpDesc* desc);

// Feature bit of SSE2 in the processor masks.
enum { kPixelSse2Bit = 4 };

// 4 when the processor and the system both run SSE2, else 0. Set only by
// InitPixelLibrary; entries compare it with 4. Tests may set it directly.
extern int32_t Sse2Flag;

// The fourcc value of every plain conversion entry.
enum : uint32_t { kPixelNoFourcc = 0xFFFFFFFFu };

// Returns 0, or E_POINTER (0x80004003) when desc is null (nothing stored).
int32_t InitPixelOpDesc(PixelOpDesc* desc, const void* src, void* dst, uint32_t fourcc,
                        uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes,
                        int32_t height);
// Argument order differs from the field order: srcB second, srcBRowBytes
// between srcRowBytes and dstRowBytes.
int32_t InitTransitionDesc(PixelOpDesc* desc, const void* src, const void* srcB, void* dst,
                           uint32_t fourcc, uint32_t width, int32_t srcRowBytes,
                           int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                           float progress, float param1, float param2, int32_t mode);

// Proves SSE2 support, sets Sse2Flag and builds the colour tables. Returns 0.
int32_t InitPixelLibrary();

// The kernel choice: nonzero when Sse2Flag is 4 and both the destination
// address and its row pitch are multiples of 16 (the SSE2 kernels store
// aligned 16-byte blocks at the start of every row).
int PixelSse2Usable(const void* dst, int32_t dstRowBytes);

// Studio-range colour matrices: rows Y, Cb, Cr; columns R, G, B. The results
// are offsets added to 16/128 (8-bit) or 64/512 (10-bit).
extern const double kPixelMatrix601[3][3];
extern const double kPixelMatrix709[3][3];
// BT.601 below this width, BT.709 from it on.
enum { kPixelHdWidth = 1000 };
// The matrix a frame of this width uses.
const double (*PixelMatrixForWidth(uint32_t width))[3];

// Scaled copies, zero until BuildMatrixTables (run by InitPixelLibrary):
// times 4 (8-bit source to 10-bit), divided by 64 (16-bit source to 10-bit),
// times 1024 (float source to 10-bit).
extern double PixelMatrix601x4[3][3];
extern double PixelMatrix709x4[3][3];
extern double PixelMatrix601d64[3][3];
extern double PixelMatrix709d64[3][3];
extern double PixelMatrix601x1024[3][3];
extern double PixelMatrix709x1024[3][3];
void BuildMatrixTables();

// Fixed-point weights of the SSE2 RGB to 8-bit YCbCr kernel, units of
// 1/32768, per row Y, Cb, Cr and per column B, G, R; the rounding terms add
// 16.5 (Y) and 128.5 (Cb, Cr).
extern const int16_t kPixelWeights601[3][3];
extern const int16_t kPixelWeights709[3][3];
enum : int32_t { kPixelWeightRoundY = 0x84000, kPixelWeightRoundC = 0x404000 };

// ---- Conversion entries: (src, dst, width, srcRowBytes, dstRowBytes, height).
// RGB to YCbCr.
void ConvertBgraToUyvy(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);
void ConvertBgraToV210(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);
void ConvertRgb24ToUyvy(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                        int32_t dstRowBytes, int32_t height);
void ConvertRgb24ToV210(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                        int32_t dstRowBytes, int32_t height);
void ConvertBgra16ToV210(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                         int32_t dstRowBytes, int32_t height);
void ConvertBgraFloatToV210(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                            int32_t dstRowBytes, int32_t height);
void ConvertVuyaToV210(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);
// YCbCr to RGB (UYVY and HDYC share the layout; the width picks the matrix).
void ConvertUyvyToBgra(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);
void ConvertV210ToBgra(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);
// The generic UYVY to BGRA row loop with the flip as a flag (destination
// from its last row upwards), one per standard.
void UyvyToBgraRows601(const void* src, void* dst, uint32_t width, int32_t dstRowBytes,
                       int32_t srcRowBytes, int32_t rows, int flip);
void UyvyToBgraRows709(const void* src, void* dst, uint32_t width, int32_t dstRowBytes,
                       int32_t srcRowBytes, int32_t rows, int flip);
// Table-driven BGRA to UYVY, destination first: destination rows of
// 2 x width bytes written from the last row upwards, 4 pixels a step.
void ConvertBgraToUyvyTable709(void* dst, const void* src, uint32_t width, int32_t srcRowBytes,
                               int32_t rows);
void ConvertBgraToUyvyTable601(void* dst, const void* src, uint32_t width, int32_t srcRowBytes,
                               int32_t rows);

// Ten-bit, 16-bit and packing conversions. "b64a" here is four
// little-endian words B, G, R, X a pixel.
#define VYR_PIXEL_CONVERSION(name)                                                    \
  void name(const void* src, void* dst, uint32_t width, int32_t srcRowBytes, \
            int32_t dstRowBytes, int32_t height);
VYR_PIXEL_CONVERSION(ConvertHdycToUyvy)
VYR_PIXEL_CONVERSION(ConvertUyvyToHdyc)
VYR_PIXEL_CONVERSION(ConvertV210ToUyvy)
VYR_PIXEL_CONVERSION(ConvertBgra8ToR210)
VYR_PIXEL_CONVERSION(ConvertRgb24ToR210)
VYR_PIXEL_CONVERSION(ConvertR210ToBgra)
VYR_PIXEL_CONVERSION(ConvertR210ToRgb24)
VYR_PIXEL_CONVERSION(ConvertBgraToRgb24)
VYR_PIXEL_CONVERSION(ConvertRgb24ToBgra)
VYR_PIXEL_CONVERSION(ConvertArgbToBgra)
VYR_PIXEL_CONVERSION(ConvertBgraToArgb)
VYR_PIXEL_CONVERSION(ConvertYuy2ToUyvy)
VYR_PIXEL_CONVERSION(ConvertBgra16ToR210)
VYR_PIXEL_CONVERSION(ConvertR210ToBgra16)
VYR_PIXEL_CONVERSION(ConvertNone)
VYR_PIXEL_CONVERSION(ConvertUyvyToYuy2)
VYR_PIXEL_CONVERSION(ConvertBgraFloatToR210)
VYR_PIXEL_CONVERSION(ConvertBgraToR210)  // 16-bit BGRA source
VYR_PIXEL_CONVERSION(ConvertBgraToBgra16)
VYR_PIXEL_CONVERSION(ConvertB64aToBgra)
// The same 16-bit source to 8-bit UYVY in one step, rounded to nearest (BT.709
// from width 1000 up, BT.601 below); a positive height flips the frame.
VYR_PIXEL_CONVERSION(ConvertB64aToUyvy)
VYR_PIXEL_CONVERSION(PremultiplyBgra)

// 1440-to-1920 stretch: each row widened by 4/3 (width x 4 / 3 pixels out),
// rows in order whatever the sign of the height.
void Stretch1440To1920(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);  // 32-bit BGRA
void Stretch1440To1920Uyvy(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                           int32_t dstRowBytes, int32_t height);
// fourcc 0 (BGRA), "UYVY" or "HDYC"; any other value converts nothing.
void Stretch1440To1920Fourcc(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                             int32_t srcRowBytes, int32_t dstRowBytes, int32_t height);
