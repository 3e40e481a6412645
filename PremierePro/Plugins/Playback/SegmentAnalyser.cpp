/*
 * Decides how a host segment tree plays. DescribeNode walks the tree recursively, appending one
 * indented line per node to the caller's text and returning an analysis code; files and
 * transitions are checked against the sequence's size, rate and aspect and against the format of a
 * reader opened from the player's reader cache. AnalyseSegment runs that walk from the root. A
 * real-time answer builds a FrameSource that reads the files itself. Any other answer, or a
 * real-time source that cannot be built, yields a FrameSource that has the host render, with the
 * code from RenderReason.
 */
#include "SegmentAnalyser.h"

#include <cstring>
#include <new>

#include "CardContext.h"
#include "FrameSource.h"
#include "MediaReader.h"
#include "PlayEntry.h"
#include "PlaybackInstance.h"
#include "ReaderCache.h"
#include "SupportLists.h"
#include "host/HostSegment.h"

using namespace hostseg;

namespace {

// Host file types, first character most significant.
const uint32_t kTypeAvi = 0x41564956;   // 'AVIV'
const uint32_t kTypeBlack = 0x424C414B; // 'BLAK'
const uint32_t kTypeBmp = 0x424D5066;   // 'BMPf'
const uint32_t kTypeDib = 0x44494242;   // 'DIBB'
const uint32_t kTypeMovie = 0x4D6F6F56; // 'MooV'
const uint32_t kTypeTarga = 0x54504943; // 'TPIC'
const uint32_t kTypeMpeg = 0x4D504547;  // 'MPEG'

const uint32_t kSubDvNtsc = 0x64737664;  // 'dsvd'
const uint32_t kSubDvPro = 0x64766370;   // 'dvcp'
const uint32_t kSubDvc = 0x64766320;     // 'dvc '

const uint32_t kAcceptedSubtypes[] = {
    0,          0x20424944, 0x30313276, 0x76323130, 0x30313256, 0x56323130, 0x30313272, 0x72323130,
    0x32767579, 0x79757632, 0x32567579, 0x79755632, 0x41524742, 0x42475241, 0x43594448, 0x48445943,
    0x55595659, 0x59565955, 0x52415720, 0x72617720,
};

// True only for the six type codes tested here; an MPEG file fails this, so DescribeFile marks it
// as needing a render, and only RenderReason may still check it.
bool IsPlayableType(uint32_t t) {
  return t == kTypeAvi || t == kTypeBlack || t == kTypeBmp || t == kTypeDib || t == kTypeMovie || t == kTypeTarga;
}

// A linear search of kAcceptedSubtypes: a subtype passes only on an exact match with an entry.
bool IsAcceptedSubtype(uint32_t s) {
  for (uint32_t a : kAcceptedSubtypes)
    if (a == s) return true;
  return false;
}

// The codecs a transition compares: YCbCr 4:2:2 spellings count as "UYVY",
// plain RGB spellings as 0.
uint32_t TransitionCodec(uint32_t c) {
  // The transition check compares these mapped values, so two inputs whose spellings fall in the
  // same group compare equal; any other code passes through unchanged and must then match exactly.
  switch (c) {
    case 0x32767579: case 0x79757632: case 0x32567579: case 0x79755632: case 0x43594448: case 0x48445943:
      return kFourccUYVY;
    case 0x42475241: case 0x20424944: case 0x72617720: case 0x52415720:
      return 0;
    default:
      return c;
  }
}

struct PathText {
  // One byte beyond kPathBytes, with Name given the full size, so the longest path still fits with
  // its terminator.
  char s[kPathBytes + 1];
  explicit PathText(const void* node) { Name(node, s, sizeof s); }
};

void Line(char* text, int32_t size, int depth, const char* a, const char* b = nullptr) {
  // Each entry starts on a new line, indented one space per depth level. AppendText cuts silently
  // when text is full, so a deep tree's description can end early while the codes are still
  // computed.
  AppendText(text, size, "\n");
  for (int i = 0; i < depth; ++i) AppendText(text, size, " ");
  AppendText(text, size, a);
  if (b) AppendText(text, size, b);
}

RatePair NodeRate(const void* node) {
  RatePair r = {Get<int32_t>(node, kRateNum), Get<int32_t>(node, kRateDen)};
  return r;
}

// Null-safe: a missing node is never a file.
bool IsFile(const void* n) { return n && Kind(n) == kFile; }

// The end of a chain of filters; null for a missing input or a cycle.
const void* ChainEnd(const void* node) {
  const void* n = node;
  for (int steps = 0; n && Kind(n) == kFilter; ++steps) {
    // Bounds the walk at kMaxSegmentDepth steps, so a filter chain that loops back on itself
    // yields null instead of spinning.
    if (steps >= kMaxSegmentDepth) return nullptr;
    n = Input(n);
  }
  return n;
}

// Null for anything but a file node or when the cache refuses; a returned reader belongs to the
// caller until it goes back through ReleaseReader.
MediaReader* OpenNodeReader(const void* node) {
  if (!IsFile(node)) return nullptr;
  PathText path(node);
  MediaReader* reader = nullptr;
  if (PlayerReaderCache()->OpenReader(path.s, FileType(node), IsStill(node), &reader) < 0) return nullptr;
  return reader;
}

}  // namespace

// Measures the current string within size; when no terminator lies in the first size bytes it
// terminates at the last byte and appends nothing. Copying keeps one byte for the terminator: with
// size 8 and text "SEG", "MENT:" copies M, E, N, T and stops at length 7, giving "SEGMENT".
void AppendText(char* text, int32_t size, const char* more) {
  if (!text || size <= 0 || !more) return;
  int32_t len = 0;
  while (len < size && text[len]) ++len;
  if (len >= size) {
    text[size - 1] = 0;
    return;
  }
  while (*more && len + 1 < size) text[len++] = *more++;
  text[len] = 0;
}

SegmentAnalyser::SegmentAnalyser(const HostFunctionTables* host, const uint8_t* realTimeTransitions,
                                 CardContext* context)
    : host_(host), realTimeTransitions_(realTimeTransitions), context_(context) {}

// Answers 0 when the utility table or its query routine is missing, so every sequence setting read
// through it reads as zero then.
uint32_t SegmentAnalyser::Query(int32_t number) const {
  if (!host_ || !host_->utility || !host_->utility->query) return 0;
  return host_->utility->query(number);
}

// The rectangle is zeroed first, so a missing routine leaves it empty. The path goes into the
// request from byte 8, at most kPathBytes-1 characters, with the rest still zero. True means only
// that the routine exists and was called.
bool SegmentAnalyser::FileRect(const char* path, HostRect* rect) const {
  std::memset(rect, 0, sizeof *rect);
  if (!host_ || !host_->utility || !host_->utility->fileInfo) return false;
  uint8_t request[264] = {};
  for (uint32_t i = 0; i + 1 < kPathBytes && path[i]; ++i) request[8 + i] = uint8_t(path[i]);
  host_->utility->fileInfo(request, rect);
  return true;
}

int32_t SegmentAnalyser::DescribeNode(const void* node, char* text, int32_t size, int depth) {
  // The depth check ends recursion past kMaxSegmentDepth with kAnalysisBadFile. A null node is
  // transparent black and counts as real time.
  if (depth > kMaxSegmentDepth) return kAnalysisBadFile;
  if (!node) {
    Line(text, size, depth, "<transparent black>");
    return kAnalysisRealTime;
  }
  switch (Kind(node)) {
    case kFile: return DescribeFile(node, text, size, depth);
    case kFilter: return DescribeFilter(node, text, size, depth);
    case kTransition: return DescribeTransition(node, text, size, depth);
    case kLayer: return DescribeLayer(node, text, size, depth);
    default: return kAnalysisBadFile;
  }
}

int32_t SegmentAnalyser::DescribeFile(const void* node, char* text, int32_t size, int depth) {
  PathText path(node);
  Line(text, size, depth, ">FILE: ", path.s);
  // Only a playable type with an accepted subtype is checked further; any other file needs a
  // render and is never opened.
  if (IsPlayableType(FileType(node)) && IsAcceptedSubtype(Subtype(node))) return CheckFile(node);
  return kAnalysisNeedsRender;
}

int32_t SegmentAnalyser::CheckFile(const void* node, bool hostRenders) {
  // Checks run in a fixed order: field flags, then speed, then black, which is real time at once.
  // Every failure returns at once, except the wide still-image rule below, which only records
  // kAnalysisNeedsRender so a later check can still return its own code.
  if (FieldFlags(node) & (0xF0u | 0x100u)) return kAnalysisFields;
  if (Speed(node) != 1.0) return kAnalysisSpeed;
  const uint32_t type = FileType(node);
  if (type == kTypeBlack) return kAnalysisRealTime;
  const bool still = IsStill(node);

  RatePair seqRate = {int32_t(Query(25)), int32_t(Query(26))};
  int32_t seqAspNum = int32_t(Query(21)), seqAspDen = int32_t(Query(22));
  const int32_t fileAspNum = Get<int32_t>(node, kAspectNum), fileAspDen = Get<int32_t>(node, kAspectDen);
  // For AVI files on a host version below 7, the sequence aspect is replaced by the file's, so the
  // aspect comparison further down always passes for them.
  if (type == kTypeAvi && host_ && host_->version < 7) {
    seqAspNum = fileAspNum;
    seqAspDen = fileAspDen;
  }
  PathText path(node);
  HostRect rect;
  FileRect(path.s, &rect);
  const int32_t seqW = int32_t(Query(1)), seqH = int32_t(Query(2));
  // File and sequence heights of 480 and 486 count as the same: the file's bottom is set to the
  // sequence height, so the size check below does not reject that difference alone.
  if ((seqH == 480 && rect.bottom == 486) || (seqH == 486 && rect.bottom == 480)) rect.bottom = seqH;

  int32_t result = kAnalysisRealTime;
  // Sequences wider than 720 need a render for BMP, DIB and Targa files that are not stills.
  if (seqW > 720 && (type == kTypeBmp || type == kTypeDib || type == kTypeTarga) && !still)
    result = kAnalysisNeedsRender;
  if (rect.right - rect.left != seqW || rect.bottom - rect.top != seqH) return kAnalysisNeedsRender;
  // Stills have no rate of their own, so only moving files compare rates.
  if (!still) {
    const RatePair fileRate = NodeRate(node);
    if (RateDifference(&fileRate, &seqRate) != 0) return kAnalysisNeedsRender;
  }
  // Cross-multiplied in 64 bits, so the aspect ratios compare without division or overflow: 10/11
  // against 20/22 gives 220 on each side.
  if (int64_t(fileAspNum) * seqAspDen != int64_t(fileAspDen) * seqAspNum) return kAnalysisNeedsRender;

  MediaReader* reader = nullptr;
  ReaderCache* cache = PlayerReaderCache();
  if (cache->OpenReader(path.s, type, still, &reader) < 0 || !reader) return kAnalysisBadFile;
  const FrameFormat& f = reader->format.format;
  // Uncompressed RGB below 24 bits is a bad file. The reader goes back to the cache on every path
  // once it has been opened.
  if (f.biCompression == BI_RGB && f.biBitCount < 24) result = kAnalysisBadFile;
  // A layout our frame sources cannot bring to one the card shows: the host
  // renders it. Frames the host renders anyway come in its own layouts.
  else if (!hostRenders && !FrameSource::HasCardLayout(f)) result = kAnalysisNeedsRender;
  cache->ReleaseReader(reader);
  return result;
}

int32_t SegmentAnalyser::DescribeFilter(const void* node, char* text, int32_t size, int depth) {
  PathText name(node);
  Line(text, size, depth, ">FILTER: ", name.s);
  // The input is described for the text only; its code is ignored, since any filter needs a
  // render.
  DescribeNode(Input(node), text, size, depth + 1);
  return kAnalysisFilter;
}

int32_t SegmentAnalyser::DescribeTransition(const void* node, char* text, int32_t size, int depth) {
  PathText name(node);
  Line(text, size, depth, ">TRANSITION: ", name.s);
  Line(text, size, depth + 1, "Outgoing:");
  const int32_t outgoing = DescribeNode(Outgoing(node), text, size, depth + 2);
  Line(text, size, depth + 1, "Incoming:");
  const int32_t incoming = DescribeNode(Incoming(node), text, size, depth + 2);
  // A transition is real time only when both sides return 0, the real-time transitions byte exists
  // and is nonzero, and CheckTransition agrees.
  if (outgoing != 0 || incoming != 0) return kAnalysisTransition;
  if (!realTimeTransitions_ || *realTimeTransitions_ == 0) return kAnalysisTransition;
  return CheckTransition(node, text, size);
}

int32_t SegmentAnalyser::CheckTransition(const void* node, char* text, int32_t size) {
  // Index 0 is incoming and 1 is outgoing. Each side starts from the sequence's size and rate, so
  // an input with an empty path is compared by those defaults.
  const void* inputs[2] = {Incoming(node), Outgoing(node)};
  if (!inputs[0] && !inputs[1]) return kAnalysisTransition;
  struct Info {
    HostRect rect;
    RatePair rate;
    uint32_t codec;
    uint32_t bits;
    bool topDown;  // rows stored top row first
    bool argb;     // 32-bit RGB bytes in the order A R G B
    bool missing;
  } info[2];
  const int32_t seqW = int32_t(Query(1)), seqH = int32_t(Query(2));
  const RatePair seqRate = {int32_t(Query(25)), int32_t(Query(26))};
  ReaderCache* cache = PlayerReaderCache();
  for (int i = 0; i < 2; ++i) {
    Info& in = info[i];
    in.rect = {0, 0, seqW, seqH};
    in.rate = seqRate;
    in.codec = 0;
    in.bits = 0;
    in.topDown = false;
    in.argb = false;
    in.missing = inputs[i] == nullptr;
    if (in.missing) continue;
    const void* n = inputs[i];
    // Only file inputs qualify: a filter or nested node under a transition makes it need the host.
    if (Kind(n) != kFile) return kAnalysisTransition;
    if (FileType(n) == kTypeBlack) {
      in.missing = true;
      continue;
    }
    PathText path(n);
    if (!path.s[0]) continue;
    FileRect(path.s, &in.rect);
    MediaReader* reader = nullptr;
    if (cache->OpenReader(path.s, FileType(n), IsStill(n), &reader) < 0 || !reader) return kAnalysisNeedsRender;
    in.codec = TransitionCodec(reader->format.format.biCompression);
    in.bits = reader->format.format.biBitCount;
    in.topDown = RowsStoredTopDown(reader->format.format);
    in.argb = reader->format.format.biCompression == kFourccARGB && in.bits == 32;
    cache->ReleaseReader(reader);
    if (!IsStill(n)) in.rate = NodeRate(n);
  }
  Info& incoming = info[0];
  Info& outgoing = info[1];
  // A missing or black side copies the other's values, so only the present input is tested. Two
  // black sides end with codec 0 and bits 0 and so need a render.
  if (incoming.missing) {
    incoming.rect = outgoing.rect;
    incoming.rate = outgoing.rate;
    incoming.codec = outgoing.codec;
    incoming.bits = outgoing.bits;
    incoming.topDown = outgoing.topDown;
    incoming.argb = outgoing.argb;
  }
  if (outgoing.missing) {
    outgoing.rect = incoming.rect;
    outgoing.rate = incoming.rate;
    outgoing.codec = incoming.codec;
    outgoing.bits = incoming.bits;
    outgoing.topDown = incoming.topDown;
    outgoing.argb = incoming.argb;
  }
  if (incoming.rect.right - incoming.rect.left != outgoing.rect.right - outgoing.rect.left ||
      incoming.rect.bottom - incoming.rect.top != outgoing.rect.bottom - outgoing.rect.top)
    return kAnalysisNeedsRender;
  if (RateDifference(&incoming.rate, &outgoing.rate) != 0) return kAnalysisNeedsRender;
  if (incoming.codec != outgoing.codec) return kAnalysisNeedsRender;
  // The RGB group (codec 0) needs 32 bits on both sides; any other shared codec must be UYVY or
  // V210.
  if (incoming.codec == 0) {
    if (incoming.bits != 32 || outgoing.bits != 32) return kAnalysisNeedsRender;
    // The blend reads both inputs' rows in one order: a top-down movie and
    // a bottom-up one would come out with one of them upside down.
    if (incoming.topDown != outgoing.topDown) return kAnalysisNeedsRender;
    // Nor can it mix A R G B bytes with B G R A ones.
    if (incoming.argb != outgoing.argb) return kAnalysisNeedsRender;
  } else if (incoming.codec != kFourccUYVY && incoming.codec != kFourccV210) {
    return kAnalysisNeedsRender;
  }
  // Last comes the name check against the support list. The real-time mark lands at the end of
  // text, after the incoming input's lines.
  PathText name(node);
  TransitionSupportList support;
  if (!support.Contains(name.s)) return kAnalysisNeedsRender;
  AppendText(text, size, " (REALTIME)");
  return kAnalysisRealTime;
}

int32_t SegmentAnalyser::DescribeLayer(const void* node, char* text, int32_t size, int depth) {
  const void* fg = Foreground(node);
  const void* bg = Background(node);
  // A layer whose foreground transition lacks one side, over a file background, is described as
  // that transition with the background filling the gap. A copy of kNodeBytes is patched, leaving
  // the host's node unchanged: the background fills Outgoing when that is missing, else Incoming.
  if (fg && Kind(fg) == kTransition && (!Incoming(fg) || !Outgoing(fg)) && IsFile(bg)) {
    uint8_t patched[kNodeBytes];
    std::memcpy(patched, fg, kNodeBytes);
    if (!Outgoing(patched))
      SetPointerAt(patched, kOutgoingAt, bg);
    else
      SetPointerAt(patched, kIncoming, bg);
    return DescribeTransition(patched, text, size, depth);
  }
  Line(text, size, depth, ">LAYER NODE");
  Line(text, size, depth + 1, "Background:");
  const int32_t b = DescribeNode(bg, text, size, depth + 2);
  Line(text, size, depth + 1, "Foreground:");
  const int32_t f = DescribeNode(fg, text, size, depth + 2);
  // The background's code wins, then the foreground's. A layer whose two sides both return 0 still
  // answers kAnalysisLayer.
  if (b != 0) return b;
  if (f != 0) return f;
  return kAnalysisLayer;
}

// The reason reported when the host renders. A null root counts as a bad file. Only DV subtypes of
// AVI and MPEG files with subtype MPEG go through CheckFile, with hostRenders set so the
// card-layout test is skipped; every other file answers kAnalysisNeedsRender.
int32_t SegmentAnalyser::RenderReason(const void* node) {
  if (!node) return kAnalysisBadFile;
  switch (Kind(node)) {
    case kFilter: return kAnalysisFilter;
    case kTransition: return kAnalysisTransition;
    case kLayer: return kAnalysisLayer;
    case kFile: break;
    default: return kAnalysisBadFile;
  }
  const uint32_t type = FileType(node), sub = Subtype(node);
  if ((type == kTypeAvi && (sub == kSubDvNtsc || sub == kSubDvPro || sub == kSubDvc)) ||
      (type == kTypeMpeg && sub == kTypeMpeg))
    return CheckFile(node, true);
  return kAnalysisNeedsRender;
}

FrameSource* SegmentAnalyser::RealTimeSource(const void* root, const PlaybackInstance* instance) {
  // A null root or a black file maps to the context's shared black source, or to null without a
  // context; the caller gets no new object here.
  if (!root || (IsFile(root) && FileType(root) == kTypeBlack)) return context_ ? context_->black : nullptr;
  ReaderCache* cache = PlayerReaderCache();
  const int32_t kind = Kind(root);
  if (kind == kFile) {
    MediaReader* reader = OpenNodeReader(root);
    if (!reader) return nullptr;
    FrameSource* source = new (std::nothrow) FrameSource(cache);
    if (!source) {
      cache->ReleaseReader(reader);
      return nullptr;
    }
    source->SetupFile(reader, instance->HdNeeds422(), instance->NoR210());
    return source;
  }
  const void* first = nullptr;
  const void* second = nullptr;
  const void* transition = nullptr;
  // Outgoing is read as the first input and incoming as the second. Under a layer, a missing side
  // takes the background, as DescribeLayer assumed.
  if (kind == kTransition) {
    transition = root;
    first = Outgoing(root);
    second = Incoming(root);
  } else if (kind == kLayer) {
    transition = Foreground(root);
    const void* bg = Background(root);
    if (!transition || Kind(transition) != kTransition) return nullptr;
    first = Outgoing(transition) ? Outgoing(transition) : bg;
    second = Incoming(transition) ? Incoming(transition) : bg;
  } else {
    return nullptr;
  }
  MediaReader* a = OpenNodeReader(first);
  MediaReader* b = OpenNodeReader(second);
  FrameSource* source = new (std::nothrow) FrameSource(cache);
  PathText name(transition);
  // Either reader may be null for an absent side. On any failure, each opened reader goes back and
  // the new source is deleted; on success the source keeps both.
  if (!source || source->SetupTransition(a, b, name.s, instance->HdNeeds422()) != 0) {
    if (a) cache->ReleaseReader(a);
    if (b) cache->ReleaseReader(b);
    delete source;
    return nullptr;
  }
  return source;
}

FrameSource* SegmentAnalyser::HostRenderSource(const void* root, const PlaybackInstance* instance) {
  if (!context_) return nullptr;
  // Starts from the sequence format and the context's palDv flag, then adjusts them from one file:
  // the root file, the file ending a filter chain, or the incoming/foreground side when both sides
  // end in files of the same subtype.
  FrameFormat format = context_->sequenceFormat;
  bool palDv = context_->palDv != 0;

  const void* sourceFile = nullptr;
  if (root) {
    switch (Kind(root)) {
      case kFile:
        sourceFile = root;
        break;
      case kFilter: {
        const void* end = ChainEnd(Input(root));
        if (IsFile(end)) sourceFile = end;
        break;
      }
      case kTransition:
      case kLayer: {
        const bool layer = Kind(root) == kLayer;
        const void* mine = ChainEnd(layer ? Foreground(root) : Incoming(root));
        const void* other = ChainEnd(layer ? Background(root) : Outgoing(root));
        if (IsFile(mine) && IsFile(other) && Subtype(mine) == Subtype(other)) sourceFile = mine;
        break;
      }
      default:
        break;
    }
  }
  if (sourceFile) {
    const int32_t seqH = format.biHeight;
    const uint32_t sub = Subtype(sourceFile);
    // Either DV subtype checked here under a sequence 576 high sets palDv.
    if ((sub == kSubDvNtsc || sub == kSubDvPro) && seqH == 576) palDv = true;
    PathText path(sourceFile);
    if (path.s[0]) {
      HostRect rect;
      FileRect(path.s, &rect);
      const int32_t fileW = rect.right - rect.left, fileH = rect.bottom - rect.top;
      // A 480/486 height mismatch takes the file's height and recomputes the image size. Otherwise
      // a file 1440 wide sets the width to 1440 unless HdNeeds422 is set.
      if ((seqH == 486 && fileH == 480) || (seqH == 480 && fileH == 486)) {
        format.biHeight = fileH;
        format.biSizeImage = FrameBytes(format.biWidth, fileH, format.biBitCount);
      } else if (fileW == 1440 && !instance->HdNeeds422()) {
        format.biWidth = 1440;
        format.biSizeImage = FrameBytes(1440, format.biHeight, format.biBitCount);
      }
    }
  }
  FrameSource* source = new (std::nothrow) FrameSource();
  if (!source) return nullptr;
  source->SetupHostRender(host_, instance->renderSuite, instance->ppixSuite, instance->playmodId, &format,
                          instance->HdNeeds422(), instance->NoR210(), palDv);
  return source;
}

FrameSource* SegmentAnalyser::AnalyseSegment(const void* root, const PlaybackInstance* instance, int32_t* code,
                                             char* text, int32_t size) {
  // Null instance, code or text returns null and leaves code unwritten. The text is reset and
  // starts with "SEGMENT:".
  if (!instance || !code || !text) return nullptr;
  if (size > 0) text[0] = 0;
  AppendText(text, size, "SEGMENT:");
  const int32_t computed = DescribeNode(root, text, size, 1);
  // The code is kAnalysisRealTime only when a real-time source was actually built.
  if (computed == kAnalysisRealTime) {
    FrameSource* source = RealTimeSource(root, instance);
    if (source) {
      *code = kAnalysisRealTime;
      return source;
    }
    // Nothing of ours can play it after all (a reader that no longer opens):
    // the host renders it rather than the segment playing nothing.
  }
  FrameSource* source = HostRenderSource(root, instance);
  *code = RenderReason(root);
  return source;
}
