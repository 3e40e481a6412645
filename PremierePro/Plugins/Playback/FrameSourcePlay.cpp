// Preparing and producing frames: time to frame numbers, overlapped reads or
// host renders, and the conversion or blend into the card's layout.
#include <cmath>
#include <cstring>

#include "CardContext.h"
#include "FrameSource.h"
#include "MediaReader.h"
#include "PixelLib.h"
#include "PlaybackInstance.h"
#include "Scheduler.h"
#include "SegmentList.h"
#include "host/HostSegment.h"
#include "host/HostSuites.h"

using namespace hostseg;

namespace {

const int32_t kClaimFailed = int32_t(0x80000002u);

// Host pixel formats, in memory order.
const uint32_t kHostV210 = 0x30313276, kHostV211 = 0x31313276, kHostUyvy = 0x79767975, kHostUyv7 = 0x37767975;
const uint32_t kHostYuy2 = 0x32797579, kHostYuy3 = 0x33797579, kHostVuya = 0x61797556, kHostBgra = 0x61726762;
const uint32_t kHostBgraDeep = 0x61726742;  // "Bgra": 16 bits a channel

uint32_t AbsHeight(int32_t h) { return h < 0 ? 0u - uint32_t(h) : uint32_t(h); }

// Source frame number of a file node at time t, 0 for stills and for a
// duration there is none of.
int64_t FileFrame(const void* node, int64_t t, int64_t duration) {
  if (!node || IsStill(node) || duration <= 0) return 0;
  return (t + Get<int64_t>(node, kSourceTime) - Get<int64_t>(node, kTimelineTime)) / duration;
}

uint32_t Clamp(int64_t n, const MediaReader* reader) {
  if (n < 0) return 0;
  if (!reader) return uint32_t(n > 0xFFFFFFFFll ? 0xFFFFFFFFll : n);
  const uint32_t count = reader->frameCount;
  if (count == 0) return 0;
  return n >= int64_t(count) ? count - 1 : uint32_t(n);
}

float Progress(const void* transition, int64_t t) {
  const int64_t start = Get<int64_t>(transition, kTransitionStart);
  const int64_t length = Get<int64_t>(transition, kTransitionLength);
  const long double begin = Get<int32_t>(transition, kProgressBegin);
  const long double end = Get<int32_t>(transition, kProgressEnd);
  long double p = begin;
  if (length > 0) p = (static_cast<long double>(t - start) / static_cast<long double>(length)) * (end - begin) + begin;
  p /= 65536.0L;
  if (!(p >= 0)) p = 0;  // also NaN
  if (p > 1) p = 1;
  return static_cast<float>(p);
}

// Two steps a band of rows at a time: first(row, count, band) writes count
// rows of 32-bit RGB into the aligned band in the source's stored order, and
// the RGB to 4:2:2 routine takes them on while they are still in the cache.
// The output is top-down: a bottom-up source's bands fill it from its end.
template <typename First>
void RunInBands(First first, ConversionRoutine second, uint32_t width, uint32_t rows, bool topDown, uint8_t* band,
                int32_t bandRowBytes, uint8_t* out, int32_t outRowBytes) {
  for (uint32_t r = 0; r < rows; r += kBandRows) {
    const uint32_t k = rows - r < kBandRows ? rows - r : kBandRows;
    first(r, k, band);
    const uint32_t at = topDown ? r : rows - r - k;
    second(band, out + intptr_t(at) * outRowBytes, width, bandRowBytes, outRowBytes, topDown ? -int32_t(k) : int32_t(k));
  }
}

uint32_t Query(const HostFunctionTables* t, int32_t n) {
  return t && t->utility && t->utility->query ? t->utility->query(n) : 0;
}

}  // namespace

int32_t FrameSource::PrepareFrame(PlaybackFrame* frame, const SegmentNode* segment, int64_t t, int64_t duration,
                                  uint32_t renderFlags, uintptr_t owner) {
  if (!frame) return 99;
  if (kind == kSourceStill) {
    frame->SetSource(this);
    return 0;
  }
  const void* node = segment ? segment->hostNode : nullptr;
  if (kind == kSourceFile || kind == kSourceTwoInputs) {
    const int32_t nodeKind = node ? Kind(node) : kFile;
    if (nodeKind == kTransition || nodeKind == kLayer) {
      const void* transition = node;
      const void* first;
      const void* second;
      if (nodeKind == kTransition) {
        first = Outgoing(node);
        second = Incoming(node);
      } else {
        transition = Foreground(node);
        const void* bg = Background(node);
        const void* fgOut = transition ? Outgoing(transition) : nullptr;
        const void* fgIn = transition ? Incoming(transition) : nullptr;
        first = fgOut ? fgOut : bg;
        second = fgIn ? fgIn : bg;
      }
      const uint32_t a = Clamp(first ? FileFrame(first, t, duration) : 0, readerA);
      const uint32_t b = Clamp(second ? FileFrame(second, t, duration) : 0, readerB);
      frame->Bind(this, a, b, transition ? Progress(transition, t) : 0.0f);
    } else {
      frame->Bind(this, Clamp(FileFrame(node, t, duration), readerA));
    }
  } else if (kind == kSourceHostRender) {
    frame->BindHostRender(this, segment, t);
  }
  switch (kind) {
    case kSourceFile:
      if (!readerA) return 99;
      return frame->BeginSourceRead(readerA, conversion ? 0 : 2, owner);
    case kSourceTwoInputs: {
      if (readerA) {
        const int32_t r = frame->BeginSourceRead(readerA, 0, owner);
        if (r != 0) return r;
      }
      if (readerB) return frame->BeginSourceRead(readerB, 1, owner);
      return 0;
    }
    case kSourceHostRender:
      return RequestRender(frame, segment, renderFlags);
    default:
      return 99;
  }
}

int32_t FrameSource::RequestRender(PlaybackFrame* frame, const SegmentNode* segment, uint32_t renderFlags) {
  const HostRenderSuite* render = static_cast<const HostRenderSuite*>(renderSuite);
  if (!render || !render->request) return 99;
  uint32_t formats[8];
  int32_t count = 0;
  const int32_t width = sourceFormatA.format.biWidth;
  const int32_t height = int32_t(AbsHeight(sourceFormatA.format.biHeight));
  if (!hostTables || hostTables->version < 7) {
    formats[count++] = kHostBgra;
  } else {
    for (uint32_t f : {kHostV210, kHostV211, kHostUyvy, kHostUyv7, kHostYuy2, kHostYuy3}) formats[count++] = f;
    if (renderFlags && !palDv && width != 1440) formats[count++] = kHostVuya;
    formats[count++] = kHostBgra;
  }
  const HostRect rect = {0, 0, width, height};
  int32_t aspectNum = int32_t(Query(hostTables, 21)), aspectDen = int32_t(Query(hostTables, 22));
  if (width == 1440) {
    aspectNum = 768;
    aspectDen = 576;
  }
  const int32_t state = segment ? segment->state : 0;
  // Armed before the call: a frame rendered at once completes inside it.
  void* const ticket = frame->ArmRender();
  const int32_t r = render->request(playmodId, &frame->time, ticket, reinterpret_cast<volatile uint32_t*>(&frame->renderPending), &frame->hostFrameSlot,
                                    formats, count, &rect, aspectNum, aspectDen, state, 0, 0);
  if (r == 0) {
    if (frame->renderPending) OnRenderComplete(ticket, 0, frame->hostFrameSlot);
    return 0;
  }
  return r < 0 ? 99 : 0;
}

int32_t FrameSource::ProduceFrame(PlaybackFrame* frame, uintptr_t owner) {
  if (!frame) return 99;
  FrameFormatSlot src = sourceFormatA;
  FrameFormatSlot& out = frame->outFormat;
  out = outputFormat;
  ConversionRoutine routine = conversion;
  ConversionRoutine first = firstStep;
  const void* data = nullptr;
  bool inPool = false;  // data lies in a pool buffer with spare bytes after it
  switch (kind) {
    case kSourceStill:
      data = stillData;
      if (!data) return 99;
      break;
    case kSourceFile: {
      if (!readerA) return 99;
      const uint32_t index = conversion ? 0 : 2;
      if (frame->EndSourceRead(readerA, index) != 0) return 99;
      data = frame->buffers[index];
      inPool = true;
      break;
    }
    case kSourceTwoInputs: {
      int32_t r = 0;
      if (readerA) r = frame->EndSourceRead(readerA, 0);
      if (readerB) {
        const int32_t rb = frame->EndSourceRead(readerB, 1);
        if (r == 0) r = rb;
      }
      if (r != 0) return r;
      if (!transition) return 99;
      void* a = readerA ? frame->buffers[0] : nullptr;
      void* b = readerB ? frame->buffers[1] : nullptr;
      const FrameFormatSlot& in = readerA ? sourceFormatA : sourceFormatB;
      const int32_t rowBytes = int32_t(in.rowBytes);
      const uint32_t width = uint32_t(in.format.biWidth), rows = AbsHeight(in.format.biHeight);
      // The RGB blends treat the four bytes of a pixel alike: ARGB blends as BGRA.
      const uint32_t fourcc = in.format.biCompression == kFourccARGB ? BI_RGB : in.format.biCompression;
      const float progress = frame->progress;
      frame->conversion = reinterpret_cast<uintptr_t>(conversion);
      // The inputs share one row order, and the blend keeps it: a negative
      // height would make it write the rows upside down.
      if (!conversion) {
        const int32_t claimed = frame->ClaimBufferOfSize(2, owner, out.format.biSizeImage);
        if (claimed != 0) return claimed == 99 ? 99 : kClaimFailed;
        transition(a, b, frame->buffers[2], fourcc, width, rowBytes, rowBytes, rowBytes, int32_t(rows), progress,
                   param1, param2, -1);
        return 0;
      }
      // The card needs another layout: blended a band at a time into aligned
      // room past the frame, where the SSE2 kernels run (the reads' own
      // buffers start wherever the file's sectors put the frame).
      const int32_t claimed = frame->ClaimBufferOfSize(2, owner, BytesWithBand(out.format.biSizeImage, int32_t(width)));
      if (claimed != 0) return claimed == 99 ? 99 : kClaimFailed;
      uint8_t* dst = static_cast<uint8_t*>(frame->buffers[2]);
      const int32_t bandRowBytes = int32_t(BandRowBytes(int32_t(width)));
      const TransitionRoutine blend = transition;
      const ConversionRoutine toBgra = firstStep;
      const float p1 = param1, p2 = param2;
      RunInBands(
          [&](uint32_t r, uint32_t k, uint8_t* band) {
            const uint8_t* ra = a ? static_cast<const uint8_t*>(a) + intptr_t(r) * rowBytes : nullptr;
            const uint8_t* rb = b ? static_cast<const uint8_t*>(b) + intptr_t(r) * rowBytes : nullptr;
            blend(ra, rb, band, fourcc, width, rowBytes, rowBytes, bandRowBytes, int32_t(k), progress, p1, p2, -1);
            if (toBgra) toBgra(band, band, width, bandRowBytes, bandRowBytes, int32_t(k));
          },
          conversion, width, rows, RowsStoredTopDown(in.format), dst + BandOffset(out.format.biSizeImage), bandRowBytes, dst,
          int32_t(out.rowBytes));
      return 0;
    }
    case kSourceHostRender: {
      if (frame->WaitForRender() != 0) return 99;
      void* host = frame->hostFrame;
      const HostPPixSuite* ppix = static_cast<const HostPPixSuite*>(ppixSuite);
      if (!host || !ppix || !ppix->pixelFormat || !ppix->bounds || !ppix->rowBytes || !ppix->pixels) return 99;
      uint32_t format = 0;
      HostRect b = {};
      if (ppix->pixelFormat(host, &format) < 0 || ppix->bounds(host, &b) < 0) return 99;
      const int32_t w = b.right - b.left, h = b.bottom - b.top;
      if (w <= 0 || h <= 0) return 99;
      int32_t rowBytes = 0;
      void* pixels = nullptr;
      if (ppix->rowBytes(host, &rowBytes) < 0 || ppix->pixels(host, &pixels) < 0 || !pixels) return 99;
      // The host frame as it is, before any conversion.
      uint32_t code = format;
      first = nullptr;
      switch (format) {
        case kHostV210: case kHostV211: routine = nullptr; code = kFourccV210; break;
        case kHostUyvy: case kHostUyv7: routine = nullptr; code = kFourccUYVY; break;
        case kHostYuy2: case kHostYuy3: routine = ConvertYuy2ToUyvy; code = kFourccUYVY; break;
        case kHostBgraDeep: {
          const DeepLayout d = ChooseDeepLayout(w, cardHd422, cardNoR210);
          first = d.first;
          routine = d.routine;
          code = d.compression;
          break;
        }
        case kHostVuya: routine = ConvertVuyaToV210; code = kFourccV210; break;
        case kHostBgra: break;
        default: return 99;
      }
      FrameFormat hostFormat = {};
      if (format == kHostBgra) {
        FrameFormatFromCodec(&hostFormat, w, h, 0);
        src.format = hostFormat;
        if (routine) {
          out = outputFormat;  // the conversion chosen at set-up
          out.format.biHeight = h;
          if (routine != Stretch1440To1920) {
            out.format.biWidth = w;
            out.format.biSizeImage = FrameBytes(w, h, out.format.biBitCount);
          } else {
            out.format.biSizeImage = FrameBytes(out.format.biWidth, h, 32);
          }
        } else {
          out.format = hostFormat;
        }
      } else {
        // The host's 16-bit frames come top row first, and so do their r210
        // and RGB forms.
        const bool topDownRgb = format == kHostBgraDeep && code != kFourccUYVY;
        FrameFormatFromCodec(&out.format, w, topDownRgb ? -h : h, code);
        if (routine) {
          // "Bgra" and "Vuya" carry 16 bits a channel: 8 bytes a pixel.
          const uint32_t bits = format == kHostBgraDeep || format == kHostVuya ? 64 : 16;
          src.format = out.format;
          src.format.biBitCount = uint16_t(bits);
          src.format.biCompression = format;
          // The host's 16-bit frames come top row first: a negative height
          // keeps that order through the r210 kernels, which flip a positive one.
          src.format.biHeight = format == kHostBgraDeep ? -h : h;
        } else {
          src.format = out.format;
        }
      }
      out.rowBytes = AbsHeight(out.format.biHeight) ? out.format.biSizeImage / AbsHeight(out.format.biHeight) : 0;
      // The host's rows must hold a whole row of its frame.
      if (rowBytes <= 0 || uint32_t(rowBytes) < FrameBytes(w, 1, src.format.biBitCount)) return 99;
      FrameFormatSlot& slot = routine ? src : out;
      slot.rowBytes = uint32_t(rowBytes);
      data = pixels;
      int32_t lines = h;
      if (palDv && lines > 1) {
        data = static_cast<const uint8_t*>(data) + rowBytes;
        --lines;
        slot.format.biHeight = slot.format.biHeight < 0 ? -lines : lines;
        if (&slot == &src) out.format.biHeight = out.format.biHeight < 0 ? -lines : lines;
        out.format.biSizeImage = out.rowBytes * uint32_t(lines);
      }
      slot.format.biSizeImage = uint32_t(lines) * uint32_t(rowBytes);
      break;
    }
    default:
      return 99;
  }
  frame->conversion = reinterpret_cast<uintptr_t>(routine);
  if (routine) {
    const uint32_t width = uint32_t(src.format.biWidth);
    const uint32_t bytes = first ? BytesWithBand(out.format.biSizeImage, int32_t(width)) : out.format.biSizeImage;
    const int32_t r = frame->ClaimBufferOfSize(2, owner, bytes);
    if (r != 0) return r == 99 ? 99 : kClaimFailed;
    uint8_t* dst = static_cast<uint8_t*>(frame->buffers[2]);
    const int32_t srcRowBytes = int32_t(src.rowBytes);
    if (!first) {
      // RGB to YCbCr kernels read a positive-height source bottom-up: the
      // card gets its top row first either way.
      routine(data, dst, width, srcRowBytes, int32_t(out.rowBytes), src.format.biHeight);
      return 0;
    }
    const bool topDown = RowsStoredTopDown(src.format);
    const int32_t bandRowBytes = int32_t(BandRowBytes(int32_t(width)));
    const uint8_t* rows = static_cast<const uint8_t*>(data);
    RunInBands(
        [&](uint32_t row, uint32_t k, uint8_t* band) {
          // Each band keeps its stored order: r210's kernels turn a positive height.
          const int32_t keep = first == ConvertR210ToBgra ? -int32_t(k) : int32_t(k);
          first(rows + intptr_t(row) * srcRowBytes, band, width, srcRowBytes, bandRowBytes, keep);
        },
        routine, width, AbsHeight(src.format.biHeight), topDown, dst + BandOffset(out.format.biSizeImage), bandRowBytes,
        dst, int32_t(out.rowBytes));
    return 0;
  }
  if ((reinterpret_cast<uintptr_t>(data) & 7) == 0) {
    frame->buffers[2] = const_cast<void*>(data);
    return 0;
  }
  // The frame as the card reads it: the host's row bytes and the lines left
  // after a skipped first line are in the output slot, not in the source's.
  const uint32_t bytes = out.format.biSizeImage;
  if (inPool) {
    // A reader's buffer leaves room for the move up to the next boundary.
    uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(data) + 7) & ~uintptr_t(7));
    std::memmove(aligned, data, bytes);
    frame->buffers[2] = aligned;
    return 0;
  }
  // Still data and host frames have no such room: copy into the pool.
  const int32_t r = frame->ClaimBufferOfSize(2, owner, bytes);
  if (r != 0) return r == 99 ? 99 : kClaimFailed;
  std::memcpy(frame->buffers[2], data, bytes);
  return 0;
}

void FrameSource::CancelFrame(PlaybackFrame* frame) {
  if (!frame) return;
  switch (kind) {
    case kSourceFile:
      if (readerA) frame->CancelSourceRead(readerA, conversion ? 0 : 2);
      break;
    case kSourceTwoInputs:
      if (readerA) frame->CancelSourceRead(readerA, 0);
      if (readerB) frame->CancelSourceRead(readerB, 1);
      break;
    case kSourceHostRender: {
      const HostRenderSuite* render = static_cast<const HostRenderSuite*>(renderSuite);
      if (render && render->cancel) render->cancel(playmodId);
      break;
    }
    default:
      break;
  }
  frame->ReleaseHostFrame();
}

void FrameSource::AbandonFailedFrame(PlaybackFrame* frame) {
  if (!frame) return;
  if (kind == kSourceHostRender) {
    frame->ReleaseHostFrame();
    return;
  }
  CancelFrame(frame);
}
