/*
 * A doubly linked list of untyped pointers whose nodes are recycled through a spare pool capped at
 * a limit. Obtain takes a spare node or allocates one without throwing, and Remove unlinks a node
 * and hands it back to the pool, which deletes it once full. LinkBetween and Unlink keep head,
 * tail and count in step for every single insertion and removal. The bulk insertions build on
 * those single insertions and stop at the first failed allocation, leaving what was already
 * inserted in place.
 */
#include "PtrList.h"

#include <new>

// Past the limit the node is deleted, so the spare list never holds more than limit_ nodes; with a
// limit of 0 every returned node is freed.
void NodePool::Put(PtrNode* node) {
  if (!node) return;
  if (spareCount_ < limit_) {
    node->prev = nullptr;
    node->data = nullptr;
    node->next = spareHead_;
    spareHead_ = node;
    ++spareCount_;
  } else {
    delete node;
  }
}

// Answers null when the spare list is empty, leaving allocation to the caller.
PtrNode* NodePool::Take() {
  PtrNode* node = spareHead_;
  if (!node) return nullptr;
  spareHead_ = node->next;
  --spareCount_;
  return node;
}

void NodePool::FreeAll() {
  while (spareHead_) {
    PtrNode* next = spareHead_->next;
    delete spareHead_;
    spareHead_ = next;
  }
  spareCount_ = 0;
}

PtrList::PtrList(const char*, uint32_t limit)
    : head_(nullptr), tail_(nullptr), count_(0), pool_(limit), allocations_(0) {}

PtrList::~PtrList() { Clear(); }

// allocations_ counts only fresh nodes, so a pooled node adds nothing; a failed new answers null
// and the caller links nothing.
PtrNode* PtrList::Obtain(void* data) {
  PtrNode* node = pool_.Take();
  if (!node) {
    node = new (std::nothrow) PtrNode;
    if (!node) return nullptr;
    ++allocations_;
  }
  node->prev = node->next = nullptr;
  node->data = data;
  return node;
}

void PtrList::GiveBack(PtrNode* node) { pool_.Put(node); }

// A null before makes the node the head and a null after makes it the tail, so both null links the
// first node of an empty list.
void PtrList::LinkBetween(PtrNode* node, PtrNode* before, PtrNode* after) {
  node->prev = before;
  node->next = after;
  if (before) before->next = node; else head_ = node;
  if (after) after->prev = node; else tail_ = node;
  ++count_;
}

void PtrList::Unlink(PtrNode* node) {
  if (node->prev) node->prev->next = node->next; else head_ = node->next;
  if (node->next) node->next->prev = node->prev; else tail_ = node->prev;
  node->prev = node->next = nullptr;
  --count_;
}

PtrNode* PtrList::PushBack(void* data) {
  PtrNode* node = Obtain(data);
  if (node) LinkBetween(node, tail_, nullptr);
  return node;
}

PtrNode* PtrList::PushFront(void* data) {
  PtrNode* node = Obtain(data);
  if (node) LinkBetween(node, nullptr, head_);
  return node;
}

void* PtrList::PopFront() { return head_ ? Remove(head_) : nullptr; }
void* PtrList::PopBack() { return tail_ ? Remove(tail_) : nullptr; }

void* PtrList::Remove(PtrNode* node) {
  if (!node) return nullptr;
  void* data = node->data;
  Unlink(node);
  GiveBack(node);
  return data;
}

PtrNode* PtrList::InsertAfter(PtrNode* node, void* data) {
  // A null node means the start, so inserting after nothing pushes to the front.
  if (!node) return PushFront(data);
  if (node == tail_) return PushBack(data);
  PtrNode* made = Obtain(data);
  if (made) LinkBetween(made, node, node->next);
  return made;
}

PtrNode* PtrList::InsertBefore(PtrNode* node, void* data) {
  if (!node) return PushBack(data);
  if (node == head_) return PushFront(data);
  PtrNode* made = Obtain(data);
  if (made) LinkBetween(made, node->prev, node);
  return made;
}

int PtrList::AppendAll(const PtrList& other) {
  for (PtrNode* n = other.head_; n; n = n->next)
    if (!PushBack(n->data)) return 0;
  return 1;
}

int PtrList::PrependAll(const PtrList& other) {
  for (PtrNode* n = other.tail_; n; n = n->prev)
    if (!PushFront(n->data)) return 0;
  return 1;
}

int PtrList::InsertListAfter(PtrNode* node, const PtrList& other) {
  // at moves to each new node so the other list's order is kept; with a null node the first
  // element goes to the front and the rest follow it.
  PtrNode* at = node;
  for (PtrNode* n = other.head_; n; n = n->next) {
    at = InsertAfter(at, n->data);
    if (!at) return 0;
  }
  return 1;
}

int PtrList::InsertListBefore(PtrNode* node, const PtrList& other) {
  // Each element goes right before the same node, which keeps the other list's order.
  for (PtrNode* n = other.head_; n; n = n->next)
    if (!InsertBefore(node, n->data)) return 0;
  return 1;
}

// The nodes themselves move between lists, so nothing is allocated and neither pool is touched.
int PtrList::TransferFront(PtrNode* node, PtrList& other) {
  if (!node) return 1;
  // Head through node, moved in order to the end of the other list.
  PtrNode* stop = node->next;
  while (head_ && head_ != stop) {
    PtrNode* n = head_;
    Unlink(n);
    other.LinkBetween(n, other.tail_, nullptr);
  }
  return 1;
}

int PtrList::TransferBack(PtrNode* node, PtrList& other) {
  if (!node) return 1;
  // Node through tail, moved in order to the front of the other list.
  PtrNode* stop = node->prev;
  while (tail_ && tail_ != stop) {
    PtrNode* n = tail_;
    Unlink(n);
    other.LinkBetween(n, nullptr, other.head_);
  }
  return 1;
}

// Swapping each node's links and then head and tail reverses in place; the loop follows the old
// next, saved before the swap.
void PtrList::Reverse() {
  for (PtrNode* n = head_; n;) {
    PtrNode* next = n->next;
    n->next = n->prev;
    n->prev = next;
    n = next;
  }
  PtrNode* h = head_;
  head_ = tail_;
  tail_ = h;
}

PtrNode* PtrList::Find(const void* data) const {
  for (PtrNode* n = head_; n; n = n->next)
    if (n->data == data) return n;
  return nullptr;
}

// Nodes are deleted directly rather than returned to the pool, while spare nodes already pooled
// stay there.
void PtrList::Clear() {
  while (head_) {
    PtrNode* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  count_ = 0;
}

// Answers the data at position and advances it to the next node; a null position answers null, as
// does a stored null pointer.
void* PtrList::GetNext(PtrNode*& position) const {
  if (!position) return nullptr;
  void* data = position->data;
  position = position->next;
  return data;
}
