/*
 * Keeps the timeline as a doubly linked list of segments ordered by start time. Each node holds
 * one reference on its frame source, and DeleteNode drops it. The constructor seeds one filler
 * node with the black source, covering 0 to kEndOfTime. InsertSegment builds the new node, then
 * trims, splits or deletes whatever overlaps its range and links it in; when it becomes the tail
 * short of kEndOfTime, a black filler is added after it. FindSegment walks from whichever of head,
 * tail or cursor starts nearest the time, moving the cursor onto each node it steps to.
 */
#include "SegmentList.h"

#include <cstring>
#include <new>

#include "FrameSource.h"

const char kFillerText[] = "SEGMENT:\n <transparent black>";

namespace {
const uint32_t kFileTypeOffline = 0x4F46464C;  // 'OFFL'

// Absolute difference, used by FindSegment to pick where its walk begins.
int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }
}  // namespace

HRESULT SegmentNode::SetNodeText(const char* newText) {
  // A null text leaves the current one in place and still reports 0.
  if (!newText) return 0;
  // The old copy is freed before the new one is allocated, so if allocation fails the node keeps
  // no text.
  delete[] text;
  text = nullptr;
  const size_t n = std::strlen(newText) + 1;
  text = new (std::nothrow) char[n];
  if (!text) return HRESULT(0x80000002u);
  std::memcpy(text, newText, n);
  return 0;
}

SegmentList::SegmentList(const HostFunctionTables* host, uint32_t marker, FrameSource* black)
    : host_(host), head_(nullptr), cursor_(nullptr), tail_(nullptr), count_(0), marker_(marker), black_(black) {
  // If the first node cannot be made the list stays empty, and FindSegment then returns null for
  // every time.
  SegmentNode* n = NewNode();
  if (!n) return;
  n->SetNodeText(kFillerText);
  n->start = 0;
  n->end = kEndOfTime;
  n->source = black;
  // The filler's reference on black is dropped with the node, like any other source reference.
  if (black) black->AddRef();
  head_ = tail_ = n;
  SetCursor(n);
  count_ = 1;
}

SegmentList::~SegmentList() {
  SegmentNode* n = head_;
  while (n) {
    // The successor is read before DeleteNode frees the node.
    SegmentNode* next = n->next;
    DeleteNode(n);
    n = next;
  }
  head_ = tail_ = nullptr;
  SetCursor(nullptr);
  count_ = 0;
}

SegmentNode* SegmentList::NewNode() {
  SegmentNode* n = new (std::nothrow) SegmentNode;
  if (!n) return nullptr;
  // Zeroing leaves links, source and text null, so DeleteNode can run on a node that was never
  // filled in.
  std::memset(n, 0, sizeof *n);
  n->state = 1;
  return n;
}

void SegmentList::DeleteNode(SegmentNode* node) {
  if (!node) return;
  DropSourceReference(node->source);
  node->source = nullptr;
  delete[] node->text;
  delete node;
}

void SegmentList::Unlink(SegmentNode* n) {
  if (n->prev) n->prev->next = n->next; else head_ = n->next;
  if (n->next) n->next->prev = n->prev; else tail_ = n->prev;
  // The cursor moves to a neighbour, the earlier one first, so it never points at the node about
  // to be freed.
  if (Cursor() == n) SetCursor(n->prev ? n->prev : n->next);
  --count_;
}

SegmentNode* SegmentList::FindSegment(int64_t t) {
  SegmentNode* cursor = Cursor();
  if (!head_ || !tail_) return nullptr;
  if (!cursor) cursor = head_;
  const int64_t dH = Distance(t, head_->start);
  const int64_t dT = Distance(t, tail_->start);
  const int64_t dC = Distance(t, cursor->start);
  SegmentNode* n;
  bool forward;
  // Example: with the head starting at 0, the tail at 1000, the cursor at 600 and t = 700, the
  // distances are 700, 300 and 100. The walk starts at the cursor and goes forward because 700 >=
  // 600.
  if (dH <= dT && dH <= dC) {
    n = head_;
    forward = true;
  } else if (dC <= dT) {
    n = cursor;
    forward = t >= cursor->start;
  } else {
    n = tail_;
    forward = false;
  }
  for (;;) {
    // Segments are half-open, so a time equal to a node's end belongs to its successor.
    if (n->start <= t && t < n->end) return n;
    n = forward ? n->next : n->prev;
    // Walking off either end means no node covers t.
    if (!n) return nullptr;
    SetCursor(n);
  }
}

HRESULT SegmentList::InsertSegment(const char* text, const void* hostNode, int64_t start, int64_t end,
                                   int32_t code, FrameSource* source) {
  if (start < 0 || end > kEndOfTime || start >= end) return E_INVALIDARG;
  SegmentNode* made = NewNode();
  if (!made) return E_OUTOFMEMORY;
  made->source = source;
  if (source) source->AddRef();
  made->SetNodeText(text);
  if (hostNode) {
    std::memcpy(made->hostNode, hostNode, hostseg::kNodeBytes);
    // Non-file nodes and offline files take their aspect values from host queries; file nodes use
    // the values stored in the node.
    if (hostseg::Kind(hostNode) != hostseg::kFile || hostseg::FileType(hostNode) == kFileTypeOffline) {
      const HostUtilityFuncs* u = host_ ? host_->utility : nullptr;
      made->aspectNum = u && u->query ? int32_t(u->query(21)) : 0;
      made->aspectDen = u && u->query ? int32_t(u->query(22)) : 0;
    } else {
      made->aspectNum = hostseg::Get<int32_t>(hostNode, hostseg::kAspectNum);
      made->aspectDen = hostseg::Get<int32_t>(hostNode, hostseg::kAspectDen);
    }
  }
  made->start = start;
  made->end = end;
  made->analysisCode = code;

  // Clear [start, end).
  SegmentNode* after = nullptr;  // the node the new one follows
  // FindSegment(start) returns the node holding start; null means nothing covers it, and the new
  // node goes after the tail.
  SegmentNode* n = FindSegment(start);
  if (!n) {
    after = tail_;
  } else {
    SegmentNode* m;
    if (start > n->start && end < n->end) {
      // Strictly inside n: n keeps the time after the new segment too, as a
      // second node of the same content, never its successor's.
      SegmentNode* rest = NewNode();
      if (rest) {
        std::memcpy(rest->hostNode, n->hostNode, sizeof rest->hostNode);
        // The copy takes its own reference on the source, so both halves release one each.
        rest->source = n->source;
        if (rest->source) rest->source->AddRef();
        rest->aspectNum = n->aspectNum;
        rest->aspectDen = n->aspectDen;
        rest->SetNodeText(n->text);
        rest->start = end;
        rest->end = n->end;
        rest->analysisCode = n->analysisCode;
        rest->state = n->state;
        rest->prev = n;
        rest->next = n->next;
        if (n->next) n->next->prev = rest; else tail_ = rest;
        n->next = rest;
        ++count_;
      }
    }
    // Example: with n = [0,100), inserting [40,60) makes rest [60,100) and cuts n to [0,40). The
    // loop below starts at rest, whose end 100 exceeds 60, so its start is set to 60 and nothing
    // is deleted.
    if (start > n->start) {
      n->end = start;
      after = n;
      m = n->next;
    } else {
      // When start equals n->start, n itself is the first node to trim or remove, and the new node
      // goes after n's predecessor.
      after = n->prev;
      m = n;
    }
    while (m) {
      // Nodes ending at or before end lie wholly inside the new range and are removed; the first
      // one reaching past end keeps only the part after end.
      if (m->end > end) {
        m->start = end;
        break;
      }
      SegmentNode* next = m->next;
      Unlink(m);
      DeleteNode(m);
      m = next;
    }
  }

  // Link after `after` (at the head when there is none).
  SegmentNode* following = after ? after->next : head_;
  made->prev = after;
  made->next = following;
  if (after) after->next = made; else head_ = made;
  if (following) {
    following->prev = made;
  } else {
    tail_ = made;
    // A new tail that stops short of kEndOfTime gets black filler after it, so all time stays
    // covered.
    if (end != kEndOfTime) {
      SegmentNode* filler = NewNode();
      if (filler) {
        filler->SetNodeText(kFillerText);
        filler->start = end;
        filler->end = kEndOfTime;
        filler->source = black_;
        if (black_) black_->AddRef();
        filler->prev = made;
        made->next = filler;
        tail_ = filler;
        ++count_;
      }
    }
  }
  SetCursor(made);
  // The new node itself is counted here; the split copy and the filler were counted where they
  // were linked.
  ++count_;
  return 0;
}

void SegmentList::RemoveSegment(SegmentNode* node) {
  if (!node) return;
  // Unlink fixes head, tail, cursor and count before the node and its source reference are
  // released.
  Unlink(node);
  DeleteNode(node);
}
