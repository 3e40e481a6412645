// A doubly-linked list of untyped pointers whose removed nodes wait in a
// small pool for the next insertion, so a list with a steady population
// (the scheduler's 30 frames) allocates nothing while its items circulate.
#pragma once
#include <cstdint>

struct PtrNode {
  PtrNode* prev;
  PtrNode* next;
  void* data;
};

class NodePool {
 public:
  explicit NodePool(uint32_t limit = 10) : limit_(limit), spareCount_(0), spareHead_(nullptr) {}
  ~NodePool() { FreeAll(); }
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Keeps the node when there is room, else deletes it.
  void Put(PtrNode* node);
  // A spare node, or null when there is none.
  PtrNode* Take();
  void FreeAll();
  uint32_t SpareCount() const { return spareCount_; }
  uint32_t Limit() const { return limit_; }

 private:
  uint32_t limit_;
  uint32_t spareCount_;
  PtrNode* spareHead_;
};

class PtrList {
 public:
  PtrList() : PtrList(nullptr, 10) {}
  // The name only says what the list is for.
  PtrList(const char* name, uint32_t limit);
  ~PtrList();
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

  PtrNode* PushBack(void* data);
  PtrNode* PushFront(void* data);
  void* PopFront();
  void* PopBack();
  void* Remove(PtrNode* node);
  PtrNode* InsertAfter(PtrNode* node, void* data);
  PtrNode* InsertBefore(PtrNode* node, void* data);
  int AppendAll(const PtrList& other);
  int PrependAll(const PtrList& other);
  int InsertListAfter(PtrNode* node, const PtrList& other);
  int InsertListBefore(PtrNode* node, const PtrList& other);
  int TransferFront(PtrNode* node, PtrList& other);
  int TransferBack(PtrNode* node, PtrList& other);
  void Reverse();
  PtrNode* Find(const void* data) const;
  // Deletes every node (they do not go to the pool).
  void Clear();

  // Returns the data at position and moves position on; null at the end.
  void* GetNext(PtrNode*& position) const;
  static void* DataOf(const PtrNode* node) { return node ? node->data : nullptr; }
  PtrNode* Head() const { return head_; }
  PtrNode* Tail() const { return tail_; }
  uint32_t Count() const { return count_; }
  PtrNode* Next(PtrNode* node) const { return node ? node->next : head_; }
  PtrNode* Prev(PtrNode* node) const { return node ? node->prev : tail_; }
  const NodePool& Pool() const { return pool_; }

  // Nodes obtained from the heap (not from the pool) since construction.
  uint32_t Allocations() const { return allocations_; }

 private:
  PtrNode* Obtain(void* data);
  void GiveBack(PtrNode* node);
  void Unlink(PtrNode* node);
  void LinkBetween(PtrNode* node, PtrNode* before, PtrNode* after);

  PtrNode* head_;
  PtrNode* tail_;
  uint32_t count_;
  NodePool pool_;
  uint32_t allocations_;
};
