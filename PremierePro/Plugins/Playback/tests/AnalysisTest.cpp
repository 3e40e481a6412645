// The segment analysis over its decision rules, on files ffmpeg made: per
// case the computed code, the reported code, the dump text, the source and,
// for host renders, the render format; the reader cache afterwards holds
// exactly the source's references.
#include <cstdlib>
#include <cstring>
#include <string>

#include "FrameSource.h"
#include "MediaReader.h"
#include "PlaybackTestHost.h"
#include "ReaderCache.h"
#include "SegmentAnalyser.h"
#include "SegmentList.h"

namespace {

// Type and subtype tags given to the simulated host's file nodes.
const uint32_t AVIV = 0x41564956, BLAK = 0x424C414B, BMPf = 0x424D5066, TPIC = 0x54504943, MPEG = 0x4D504547;
const uint32_t v210 = 0x30313276, UYVY = 0x55595659, BGRA = 0x41524742, dsvd = 0x64737664, dvcp = 0x64766370;
// A kind that Check takes to mean the card context's shared black source and not a frame source
// kind.
const int kBlack = -1;

// Joins "Z:", the reference directory and the name, so a directory of /refs and "v210.avi" give
// "Z:/refs/v210.avi"; without the variable SetUp skips the test before any path is used.
std::string Ref(const char* name) {
  const char* dir = std::getenv("VYR_PLAYBACK_REFS");
  return std::string("Z:") + (dir ? dir : "") + "/" + name;
}

// Each case replaces the instance's whole timeline with one segment whose host node is the case's
// root, then checks the stored segment, its source, the cache's references and the analyser's own
// answer for the same root.
class AnalysisTest : public PlaybackTest {
 protected:
  // Every test starts on a 720 x 486 sequence at 30000/1001 unless it calls Sequence again.
  void SetUp() override {
    PlaybackTest::SetUp();
    if (!std::getenv("VYR_PLAYBACK_REFS")) GTEST_SKIP() << "no reference files";
    Sequence(720, 486, 30000, 1001);
  }
  // The instance is disposed before the base fixture's tear-down runs.
  void TearDown() override {
    if (instance) Dispose(instance);
    instance = nullptr;
    PlaybackTest::TearDown();
  }
  // The simulated sequence is set before CreateTimeline so the new instance is made on it; each
  // new instance gets real-time transitions on, which the transition cases take as their default.
  void Sequence(int32_t w, int32_t h, int32_t num, int32_t den, uint32_t codec = UYVY) {
    if (instance) Dispose(instance);
    instance = nullptr;
    sim->SetSequence(w, h, num, den, codec);
    seqW = w;
    seqH = h;
    ASSERT_EQ(0, CreateTimeline(&instance));
    instance->settings[kSettingRealTimeTransitions] = 1;
  }
  // A file node of the sequence's size and rate unless told otherwise.
  void* File(const char* name, uint32_t type = AVIV, uint32_t subtype = v210, int32_t num = 30000,
             int32_t den = 1001, bool still = false, int32_t w = 0, int32_t h = 0) {
    // An empty name gives an empty path, "!" gives a path that does not exist, and any other name
    // is a reference file; a width or height of 0 means the sequence's.
    const std::string path = name[0] ? (name[0] == '!' ? std::string("Z:\\missing.avi") : Ref(name)) : "";
    sim->SetFileRect(path, w ? w : seqW, h ? h : seqH);
    return sim->File(path, type, subtype, num, den, still);
  }
  // The file's path is read from the node's bytes at the name offset.
  std::string Path(const void* fileNode) {
    return reinterpret_cast<const char*>(fileNode) + hostseg::kName;
  }

  // computed is what DescribeNode returns, reported is the analysis code stored on the segment; a
  // render size of 0 means the sequence's size.
  struct Expect {
    int32_t computed;
    int32_t reported;
    std::string text;
    int kind;  // a FrameSourceKind, or kBlack
    int32_t renderWidth = 0, renderHeight = 0;
  };

  // The segment covers 0 to kEndOfTime, so exactly one segment must result.
  void Check(const char* what, const void* root, const Expect& e) {
    SCOPED_TRACE(what);
    ASSERT_EQ(0, Segment(instance, 0, kEndOfTime, root));
    SegmentNode* n = instance->segments->FindSegment(0);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(instance->segments->Count(), 1);
    EXPECT_EQ(n->analysisCode, e.reported);
    ASSERT_NE(n->text, nullptr);
    EXPECT_EQ(std::string(n->text), e.text);
    FrameSource* s = n->source;
    ASSERT_NE(s, nullptr);
    if (e.kind == kBlack) {
      EXPECT_EQ(s, instance->cardContext->black);
    } else {
      EXPECT_NE(s, instance->cardContext->black);
      EXPECT_EQ(int(s->kind), e.kind);
    }
    // The cache holds exactly the source's readers.
    long held = (s->readerA ? 1 : 0) + (s->readerB ? 1 : 0), cached = 0;
    // Each cached reader must be one the source holds, and the sum of all reference counts must
    // equal the number of readers it holds: 2 for a two-input source, 0 for black.
    for (const auto& r : PlayerReaderCache()->readers) {
      cached += r.second->refCount;
      EXPECT_TRUE(r.second == s->readerA || r.second == s->readerB) << r.first;
    }
    EXPECT_EQ(cached, held);
    // The computed code; its trial opens are all given back.
    char text[10240] = "SEGMENT:";
    // The buffer starts with the same "SEGMENT:" the stored text begins with; the reference counts
    // must be the same after this call as before it.
    EXPECT_EQ(instance->analyser->DescribeNode(root, text, sizeof text, 1), e.computed);
    long after = 0;
    for (const auto& r : PlayerReaderCache()->readers) after += r.second->refCount;
    EXPECT_EQ(after, cached);
    // A host render must be set up at the expected size and with the instance's render suite and
    // play module id.
    if (e.kind == kSourceHostRender) {
      EXPECT_EQ(s->sourceFormatA.format.biWidth, e.renderWidth ? e.renderWidth : seqW);
      EXPECT_EQ(s->sourceFormatA.format.biHeight, e.renderHeight ? e.renderHeight : seqH);
      EXPECT_EQ(s->renderSuite, instance->renderSuite);
      EXPECT_EQ(s->playmodId, instance->playmodId);
    }
  }
  // A newline, depth spaces, then the file line, so depth 3 gives "\n   >FILE: " followed by the
  // path; transition inputs sit at depth 3.
  std::string FileText(const void* f, int depth = 1) { return "\n" + std::string(depth, ' ') + ">FILE: " + Path(f); }
  // The outgoing and incoming parts are passed already formatted, each with its own leading
  // newline and indentation.
  std::string TransitionText(const char* name, const std::string& out, const std::string& in) {
    return "SEGMENT:\n >TRANSITION: " + std::string(name) + "\n  Outgoing:" + out + "\n  Incoming:" + in;
  }

  PlaybackInstance* instance = nullptr;
  int32_t seqW = 0, seqH = 0;
};

TEST_F(AnalysisTest, Files) {
  // With no root at all the segment plays the shared black source.
  Check("missing root", nullptr, {0, 0, "SEGMENT:\n <transparent black>", kBlack});
  void* f = File("", BLAK, 0);
  Check("black", f, {0, 0, "SEGMENT:\n >FILE: ", kBlack});
  f = File("v210.avi");
  Check("v210 plays", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  // A v210 file on a sequence of the same size and rate plays without conversion.
  EXPECT_EQ(instance->segments->Head()->source->conversion, nullptr);

  f = File("v210.avi");
  hostseg::Put<uint32_t>(f, hostseg::kFieldFlags, 0x10);
  hostseg::Put<double>(f, hostseg::kSpeed, 2.0);
  // With both a field flag and speed 2 the computed code is the field one (8), so the field check
  // runs before the speed check; the segment is still reported as 5.
  Check("fields before speed", f, {8, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  hostseg::Put<uint32_t>(f, hostseg::kFieldFlags, 0x1);  // other bits do not count
  Check("speed", f, {9, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  hostseg::Put<uint32_t>(f, hostseg::kFieldFlags, 0x100);
  hostseg::Put<double>(f, hostseg::kSpeed, 1.0);
  // Flag 0x100 alone also counts as a field flag, at normal speed.
  Check("field flag 0x100", f, {8, 5, "SEGMENT:" + FileText(f), kSourceHostRender});

  f = File("v210.avi", AVIV, v210, 30000, 1001, false, 640, 360);
  Check("size", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("v210.avi", AVIV, v210, 30, 1);
  // A 30 fps file passes on a 29.97 sequence, while 25 fps below does not.
  Check("30 file on 29.97", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  f = File("v210.avi", AVIV, v210, 25, 1);
  Check("25 on 29.97", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("v210.avi", AVIV, 0x12345678);
  Check("unknown subtype", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("v210.avi", MPEG, v210);
  Check("unknown type", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("!", AVIV, v210);
  // A file that cannot be opened is computed as 1 and reported as 5, with the host rendering it.
  Check("file that does not open", f, {1, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("rgb555.avi", AVIV, 0);
  Check("16-bit RGB", f, {1, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  // Frames under a FourCC no frame source brings to a card layout: the host renders them.
  f = File("rawtag.avi", AVIV, 0x72617720);
  Check("layout no card shows", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("bgr24.avi", AVIV, 0);
  Check("24-bit RGB", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  // 24-bit RGB plays from the file, brought to 32 bits per pixel on the way out.
  EXPECT_EQ(instance->segments->Head()->source->outputFormat.format.biBitCount, 32);

  f = File("v210.avi");
  hostseg::Put<int32_t>(f, hostseg::kAspectNum, 10);
  hostseg::Put<int32_t>(f, hostseg::kAspectDen, 11);
  Check("aspect", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  host.Tables()->version = 6;  // older tables: the file's aspect stands in
  Check("aspect on old tables", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  // Put back so later cases run on the current tables.
  host.Tables()->version = 7;

  // DV: rendered by the host, yet reported as passing when the checks pass.
  f = File("uyvy.avi", AVIV, dsvd);
  // Computed 5 but reported 0: the host renders DV while the segment counts as passing.
  Check("dv", f, {5, 0, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("uyvy.avi", AVIV, dsvd, 25, 1);
  Check("dv at the wrong rate", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  // Real DV frames, a layout no frame source of ours brings to the card: the
  // host renders them, and the checks passing still report 0.
  for (uint32_t sub : {dsvd, dvcp}) {
    f = File("dv.avi", AVIV, sub);
    Check("dv frames", f, {5, 0, "SEGMENT:" + FileText(f), kSourceHostRender});
    f = File("dv.avi", AVIV, sub, 25, 1);
    Check("dv frames at the wrong rate", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  }
  // A node of kind 9 adds nothing to the text and gives code 1.
  void* odd = sim->Node(9);
  Check("unknown node kind", odd, {1, 1, "SEGMENT:", kSourceHostRender});
}

// Sizes of 480 and 486 lines pass on each other's sequence, and 29.97 passes on 30 while 25 does
// not pass on 24.
TEST_F(AnalysisTest, SizesAndSequences) {
  Sequence(720, 480, 30000, 1001);
  void* f = File("uyvy.avi", AVIV, UYVY, 30000, 1001, false, 720, 486);
  Check("486 file on 480", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  Sequence(720, 486, 30000, 1001);
  f = File("uyvy.avi", AVIV, UYVY, 30000, 1001, false, 720, 480);
  Check("480 file on 486", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  Sequence(30, 1, 30, 1);
  f = File("v210.avi", AVIV, v210, 30000, 1001, false, 30, 1);
  Check("29.97 on 30", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  Sequence(24, 1, 24, 1);
  f = File("v210.avi", AVIV, v210, 25, 1, false, 24, 1);
  Check("25 on 24", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});

  Sequence(1920, 1080, 25, 1);
  f = File("seq0100.tga", TPIC, 0, 25, 1, false);
  // On a 1920 x 1080 sequence an image sequence is host-rendered while a still plays from the
  // file; on 720 x 486 the image sequence plays too.
  Check("image sequence on a wide sequence", f, {5, 5, "SEGMENT:" + FileText(f), kSourceHostRender});
  f = File("still.bmp", BMPf, 0, 25, 1, true);
  Check("still on a wide sequence", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
  Sequence(720, 486, 25, 1);
  f = File("seq0100.tga", TPIC, 0, 25, 1, false);
  Check("image sequence on a narrow sequence", f, {0, 0, "SEGMENT:" + FileText(f), kSourceFile});
}

TEST_F(AnalysisTest, Transitions) {
  const char* xd = "ADBE Cross Dissolve";
  void* a = File("v210.avi");
  void* b = File("v210b.avi");
  void* t = sim->Transition(xd, a, b);
  const std::string ab = TransitionText(xd, FileText(a, 3), FileText(b, 3));
  // In these cases " (REALTIME)" is appended exactly where both codes are 0, and such a dissolve
  // plays as a two-input source.
  Check("v210 to v210", t, {0, 0, ab + " (REALTIME)", kSourceTwoInputs});
  EXPECT_NE(instance->segments->Head()->source->transition, nullptr);
  instance->settings[kSettingRealTimeTransitions] = 0;
  // With real-time transitions off, the same dissolve is computed and reported as 7.
  Check("real time off", t, {7, 7, ab, kSourceHostRender});
  instance->settings[kSettingRealTimeTransitions] = 1;

  void* u = File("uyvy.avi", AVIV, UYVY);
  t = sim->Transition(xd, u, b);
  // Inputs in two different layouts give computed 5 and reported 7.
  Check("uyvy to v210", t, {5, 7, TransitionText(xd, FileText(u, 3), FileText(b, 3)), kSourceHostRender});
  void* h = File("hdyc.avi", AVIV, 0x43594448);
  t = sim->Transition(xd, h, u);
  // Input tagged with the hdyc subtype blends with UYVY input in real time.
  Check("hdyc counts as uyvy", t, {0, 0, TransitionText(xd, FileText(h, 3), FileText(u, 3)) + " (REALTIME)",
                                   kSourceTwoInputs});
  void* r1 = File("bgr24.avi", AVIV, 0);
  void* r2 = File("bgr24b.avi", AVIV, 0);
  t = sim->Transition(xd, r1, r2);
  // Two 24-bit RGB inputs are host-rendered, though one such file alone plays from the file.
  Check("24-bit RGB", t, {5, 7, TransitionText(xd, FileText(r1, 3), FileText(r2, 3)), kSourceHostRender});
  void* q1 = File("bgra.avi", AVIV, BGRA);
  void* q2 = File("bgra2.avi", AVIV, BGRA);
  t = sim->Transition("ADBE Additive Dissolve", q1, q2);
  Check("32-bit RGB", t, {0, 0, TransitionText("ADBE Additive Dissolve", FileText(q1, 3), FileText(q2, 3)) + " (REALTIME)",
                          kSourceTwoInputs});
  // ffmpeg's RGB movies are top-down; this one is bottom-up: the blend
  // cannot bring the two to one row order, so the host renders it.
  void* q3 = File("bgraup.avi", AVIV, BGRA);
  t = sim->Transition(xd, q1, q3);
  Check("RGB rows in two orders", t, {5, 7, TransitionText(xd, FileText(q1, 3), FileText(q3, 3)), kSourceHostRender});
  // ARGB rows are top row first whatever the sign of the height: a movie
  // with a positive one and one with a negative one blend; ARGB and BGRA
  // bytes do not.
  void* g1 = File("argbhd.avi", AVIV, BGRA);
  void* g2 = File("argbhdup.avi", AVIV, BGRA);
  t = sim->Transition(xd, g2, g1);
  Check("ARGB heights of both signs", t, {0, 0, TransitionText(xd, FileText(g2, 3), FileText(g1, 3)) + " (REALTIME)",
                                          kSourceTwoInputs});
  t = sim->Transition(xd, q1, g1);
  Check("ARGB and BGRA bytes", t, {5, 7, TransitionText(xd, FileText(q1, 3), FileText(g1, 3)), kSourceHostRender});
  t = sim->Transition(xd, nullptr, q3);
  // A missing outgoing input still plays in real time, even against a bottom-up incoming movie.
  Check("from nothing, bottom-up", t, {0, 0, TransitionText(xd, "\n   <transparent black>", FileText(q3, 3)) + " (REALTIME)",
                                       kSourceTwoInputs});

  t = sim->Transition(xd, nullptr, b);
  Check("from nothing", t, {0, 0, TransitionText(xd, "\n   <transparent black>", FileText(b, 3)) + " (REALTIME)",
                            kSourceTwoInputs});
  // The missing outgoing input leaves the source with no first reader.
  EXPECT_EQ(instance->segments->Head()->source->readerA, nullptr);
  t = sim->Transition(xd, nullptr, nullptr);
  // With both inputs missing there is nothing to blend, so the code is 7.
  Check("both missing", t, {7, 7, TransitionText(xd, "\n   <transparent black>", "\n   <transparent black>"),
                            kSourceHostRender});
  void* wide = File("v210b.avi", AVIV, v210, 30000, 1001, false, 1280, 720);
  t = sim->Transition(xd, a, wide);
  // A 1280 x 720 input on a 720 x 486 sequence does not fit, giving 7.
  Check("input that does not fit", t, {7, 7, TransitionText(xd, FileText(a, 3), FileText(wide, 3)), kSourceHostRender});
  // Each input passes on a 486-line sequence, but their sizes differ.
  void* short480 = File("v210b.avi", AVIV, v210, 30000, 1001, false, 720, 480);
  t = sim->Transition(xd, a, short480);
  // The host renders it at the incoming file's 480 lines.
  Check("sizes differ", t, {5, 7, TransitionText(xd, FileText(a, 3), FileText(short480, 3)), kSourceHostRender, 720, 480});
  b = File("v210b.avi");
  t = sim->Transition("adbe cross dissolve", a, b);
  // The transition name is matched with its case, so the lowercase name is host-rendered.
  Check("wrong case", t, {5, 7, TransitionText("adbe cross dissolve", FileText(a, 3), FileText(b, 3)), kSourceHostRender});
  void* missing = File("!", AVIV, v210);
  t = sim->Transition(xd, a, missing);
  Check("input that does not open", t, {7, 7, TransitionText(xd, FileText(a, 3), FileText(missing, 3)),
                                        kSourceHostRender});

  void* inner = sim->Transition(xd, a, b);
  t = sim->Transition(xd, inner, b);
  const std::string innerText = "\n   >TRANSITION: " + std::string(xd) + "\n    Outgoing:" + FileText(a, 5) +
                                "\n    Incoming:" + FileText(b, 5) + " (REALTIME)";
  // A transition as input makes the outer one 7, while the inner one's text is indented two deeper
  // and carries its own real-time mark.
  Check("nested", t, {7, 7, TransitionText(xd, innerText, FileText(b, 3)), kSourceHostRender});
  void* filter = sim->Filter("AE.ADBE Invert", a);
  t = sim->Transition(xd, filter, b);
  // A filter as input also gives 7; its file is listed one level below it.
  Check("filter input", t, {7, 7, TransitionText(xd, "\n   >FILTER: AE.ADBE Invert" + FileText(a, 4), FileText(b, 3)),
                            kSourceHostRender});
}

TEST_F(AnalysisTest, FiltersAndLayers) {
  const char* xd = "ADBE Cross Dissolve";
  void* a = File("v210.avi");
  void* b = File("v210b.avi");
  void* filter = sim->Filter("AE.ADBE Invert", a);
  // A filter at the root is computed and reported as 6.
  Check("filter", filter, {6, 6, "SEGMENT:\n >FILTER: AE.ADBE Invert" + FileText(a, 2), kSourceHostRender});

  // A dissolve with a missing input over a file is that dissolve with the
  // background in place of the missing input.
  void* half = sim->Transition(xd, nullptr, b);
  void* layer = sim->Layer(half, a);
  Check("layer as dissolve", layer, {0, 0, TransitionText(xd, FileText(a, 3), FileText(b, 3)) + " (REALTIME)",
                                     kSourceTwoInputs});
  FrameSource* s = instance->segments->Head()->source;
  EXPECT_NE(s->readerA, nullptr);
  EXPECT_NE(s->readerB, nullptr);
  // The dissolve that stands in for the layer holds one reader per input, and the two are
  // distinct.
  EXPECT_NE(s->readerA, s->readerB);

  layer = sim->Layer(b, a);
  // Any other layer is 2, with its background listed before its foreground.
  Check("plain layer", layer, {2, 2, "SEGMENT:\n >LAYER NODE\n  Background:" + FileText(a, 3) +
                                         "\n  Foreground:" + FileText(b, 3), kSourceHostRender});
  void* speedy = File("v210.avi");
  hostseg::Put<double>(speedy, hostseg::kSpeed, 0.5);
  layer = sim->Layer(b, speedy);
  // A slow file under a layer computes 9 on its own, yet the segment is reported as the layer's 2.
  Check("layer over a slow file", layer, {9, 2, "SEGMENT:\n >LAYER NODE\n  Background:" + FileText(speedy, 3) +
                                               "\n  Foreground:" + FileText(b, 3), kSourceHostRender});

  // Deep trees and cycles end.
  void* chain = a;
  // A chain of 100 filters is still described as a filter (6) and set as a segment.
  for (int i = 0; i < 100; ++i) chain = sim->Filter("AE.ADBE Invert", chain);
  char text[10240] = "SEGMENT:";
  EXPECT_EQ(instance->analyser->DescribeNode(chain, text, sizeof text, 1), 6);
  EXPECT_EQ(0, Segment(instance, 0, kEndOfTime, chain));
  void* cycle = sim->Filter("AE.ADBE Invert", nullptr);
  // The filter's input points back at the filter itself.
  hostseg::SetPointerAt(cycle, hostseg::kInputAt, cycle);
  EXPECT_EQ(0, Segment(instance, 0, kEndOfTime, cycle));
  void* loop = sim->Transition(xd, nullptr, nullptr);
  hostseg::SetPointerAt(loop, hostseg::kIncoming, loop);
  EXPECT_EQ(0, Segment(instance, 0, kEndOfTime, loop));
  // A transition whose incoming input is itself ends with code 7 stored on the segment.
  EXPECT_EQ(instance->segments->Head()->analysisCode, 7);
}

TEST_F(AnalysisTest, HostRenderFormats) {
  // PAL DV material on a 576-line sequence, the source found through a filter.
  Sequence(720, 576, 25, 1);
  void* dv = File("uyvy.avi", AVIV, dvcp, 25, 1);
  void* filter = sim->Filter("AE.ADBE Invert", dv);
  Check("pal dv", filter, {6, 6, "SEGMENT:\n >FILTER: AE.ADBE Invert" + FileText(dv, 2), kSourceHostRender});
  // PAL DV material found through a filter marks the host render as PAL DV.
  EXPECT_EQ(instance->segments->Head()->source->palDv, 1);
  // 480 lines of material in a 486-line sequence render at 480.
  Sequence(720, 486, 30000, 1001);
  void* ntsc = File("uyvy.avi", AVIV, UYVY, 30000, 1001, false, 720, 480);
  filter = sim->Filter("AE.ADBE Invert", ntsc);
  Expect e = {6, 6, "SEGMENT:\n >FILTER: AE.ADBE Invert" + FileText(ntsc, 2), kSourceHostRender, 720, 480};
  Check("480 in 486", filter, e);
  // Material that is not PAL DV leaves the flag clear.
  EXPECT_EQ(instance->segments->Head()->source->palDv, 0);
  // A 1440-wide source renders 1440 wide only when the card takes RGB for HD.
  for (uint32_t caps : {uint32_t(kCardCapHdNeedsYuv), uint32_t(0)}) {
    // The card's capabilities are set before Sequence, so each new instance is made with them.
    card->SetCapabilityFlags(caps);
    Sequence(1920, 1080, 25, 1);
    void* hdv = File("bgra1440.avi", AVIV, BGRA, 25, 1, false, 1440, 1080);
    Expect w = {5, 5, "SEGMENT:" + FileText(hdv), kSourceHostRender, caps ? 1920 : 1440, 1080};
    Check("1440 source", hdv, w);
  }
}

TEST_F(AnalysisTest, TextBounds) {
  void* a = File("v210.avi");
  char text[64];
  std::memset(text, 'x', sizeof text);
  int32_t code = -1;
  // A negative size leaves the whole buffer untouched, yet the analysis still returns code 0.
  FrameSource* s = instance->analyser->AnalyseSegment(a, instance, &code, text, -1);
  EXPECT_EQ(code, 0);
  for (char c : text) EXPECT_EQ(c, 'x');  // a negative size writes nothing
  DeleteIfUnreferenced(s);
  s = instance->analyser->AnalyseSegment(a, instance, &code, text, 12);
  // A size of 12 keeps 11 characters and the terminator: "SEGMENT:" (8), the newline, the space
  // and ">".
  EXPECT_STREQ(text, "SEGMENT:\n >");
  DeleteIfUnreferenced(s);
  EXPECT_EQ(instance->analyser->AnalyseSegment(a, nullptr, &code, text, 12), nullptr);
  // A missing instance or code pointer gives no source and leaves no reader in the cache.
  EXPECT_EQ(instance->analyser->AnalyseSegment(a, instance, nullptr, text, 12), nullptr);
  EXPECT_TRUE(PlayerReaderCache()->readers.empty());
  // A path that fills all 256 bytes of its field is cut, not overrun.
  void* longName = sim->File(std::string(300, 'p'), AVIV, v210);
  char big[1024] = "";
  instance->analyser->DescribeNode(longName, big, sizeof big, 1);
  // 9 characters of "\n >FILE: " plus 255 of the path give 264; the 300-character name is cut at
  // its field.
  EXPECT_EQ(std::strlen(big), std::strlen("\n >FILE: ") + 255);
}

}  // namespace
