// Decides per timeline segment whether it plays in real time from our own
// readers, describes its node tree, and builds the frame source for it.
#pragma once
#include <cstdint>

#include "host/HostRecords.h"

struct CardContext;
struct PlaybackInstance;
class FrameSource;

enum AnalysisCode : int32_t {
  kAnalysisRealTime = 0,
  kAnalysisBadFile = 1,
  kAnalysisLayer = 2,
  kAnalysisNeedsRender = 5,
  kAnalysisFilter = 6,
  kAnalysisTransition = 7,
  kAnalysisFields = 8,
  kAnalysisSpeed = 9,
};

// Deepest node tree (and longest filter chain) we follow; deeper ones are
// reported as bad.
const int kMaxSegmentDepth = 64;

class SegmentAnalyser {
 public:
  SegmentAnalyser(const HostFunctionTables* host, const uint8_t* realTimeTransitions, CardContext* context);

  // The source carries no reference; the black source is the context's own.
  FrameSource* AnalyseSegment(const void* root, const PlaybackInstance* instance, int32_t* code, char* text,
                              int32_t size);
  int32_t DescribeNode(const void* node, char* text, int32_t size, int depth);
  // hostRenders: the host renders the file's frames (DV, MPEG), so their
  // stored layout never reaches the card and does not count.
  int32_t CheckFile(const void* node, bool hostRenders = false);
  int32_t CheckTransition(const void* node, char* text, int32_t size);
  int32_t RenderReason(const void* node);

 private:
  int32_t DescribeFile(const void* node, char* text, int32_t size, int depth);
  int32_t DescribeFilter(const void* node, char* text, int32_t size, int depth);
  int32_t DescribeTransition(const void* node, char* text, int32_t size, int depth);
  int32_t DescribeLayer(const void* node, char* text, int32_t size, int depth);
  uint32_t Query(int32_t number) const;
  bool FileRect(const char* path, HostRect* rect) const;
  FrameSource* RealTimeSource(const void* root, const PlaybackInstance* instance);
  FrameSource* HostRenderSource(const void* root, const PlaybackInstance* instance);

  const HostFunctionTables* host_;
  const uint8_t* realTimeTransitions_;
  CardContext* context_;
};

// Appends to a bounded text: never past size bytes, always terminated; a
// negative size writes nothing.
void AppendText(char* text, int32_t size, const char* more);
