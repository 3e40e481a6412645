// The timeline cut into the segments the host described, covering all time
// from 0 to EndOfTime; undescribed time is transparent black.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "host/HostRecords.h"
#include "host/HostSegment.h"

class FrameSource;

const int64_t kEndOfTime = 91445760000000000LL;
extern const char kFillerText[];

struct SegmentNode {
  uint8_t hostNode[hostseg::kNodeBytes];
  FrameSource* source;
  int32_t aspectNum;
  int32_t aspectDen;
  char* text;
  int64_t start;
  int64_t end;
  int32_t analysisCode;
  int32_t state;
  SegmentNode* prev;
  SegmentNode* next;

  // 0, or 0x80000002 when the copy cannot be made (the node then has none).
  HRESULT SetNodeText(const char* newText);
};

class SegmentList {
 public:
  SegmentList(const HostFunctionTables* host, uint32_t marker, FrameSource* black);
  ~SegmentList();
  SegmentList(const SegmentList&) = delete;
  SegmentList& operator=(const SegmentList&) = delete;

  SegmentNode* FindSegment(int64_t t);
  // Puts [start, end) in place of what the list held there and takes one
  // reference on the source. 0; E_INVALIDARG for a range outside
  // [0, EndOfTime) or not start < end; E_OUTOFMEMORY when the node cannot be
  // made. Nothing changes and no reference is taken on failure.
  HRESULT InsertSegment(const char* text, const void* hostNode, int64_t start, int64_t end, int32_t code,
                        FrameSource* source);
  void RemoveSegment(SegmentNode* node);

  SegmentNode* Head() const { return head_; }
  SegmentNode* Tail() const { return tail_; }
  SegmentNode* Cursor() const { return cursor_.load(std::memory_order_relaxed); }
  int32_t Count() const { return count_; }
  uint32_t Marker() const { return marker_; }
  FrameSource* Black() const { return black_; }

 private:
  SegmentNode* NewNode();
  void DeleteNode(SegmentNode* node);
  void Unlink(SegmentNode* node);
  void SetCursor(SegmentNode* n) { cursor_.store(n, std::memory_order_relaxed); }

  const HostFunctionTables* host_;
  SegmentNode* head_;
  // A search hint the render-ahead and host threads both write.
  std::atomic<SegmentNode*> cursor_;
  SegmentNode* tail_;
  int32_t count_;
  uint32_t marker_;
  FrameSource* black_;
};
