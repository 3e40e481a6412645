// The transitions and effects the plug-in renders itself, by the host's
// match names.
#pragma once
#include <windows.h>

#include <cstdint>

#include "PtrList.h"

// Declares the two routine signatures a lookup can hand back, and a list that maps a host match
// name to a routine kept as an untyped pointer. TransitionSupportList and EffectSupportList share
// its AddEntry, Contains and Count. They differ only in the signature their FindRoutine returns.
// Copying is deleted, so no two lists share the same entries.
typedef void (*TransitionRoutine)(const void* srcA, const void* srcB, void* dst, uint32_t fourcc,
                                  uint32_t width, int32_t srcARowBytes, int32_t srcBRowBytes,
                                  int32_t dstRowBytes, int32_t height, float progress, float param1,
                                  float param2, int32_t mode);
typedef void (*EffectRoutine)(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                              int32_t srcRowBytes, int32_t dstRowBytes, int32_t height);

// One list record: a match name and its routine, kept untyped so transitions and effects fit the
// same list.
struct SupportEntry {
  const char* matchName;
  void* routine;
};

// A list of entries it owns; lookups compare names exactly, first match wins.
class SupportList {
 public:
  SupportList(const char* name, uint32_t limit) : list_(name, limit) {}
  ~SupportList();
  SupportList(const SupportList&) = delete;
  SupportList& operator=(const SupportList&) = delete;

  HRESULT AddEntry(const char* matchName, void* routine);
  bool Contains(const char* matchName) const { return Lookup(matchName) != nullptr; }
  uint32_t Count() const { return list_.Count(); }

 protected:
  // Protected: outside the hierarchy only Contains or a typed FindRoutine is reachable.
  const SupportEntry* Lookup(const char* matchName) const;

 private:
  PtrList list_;
};

class TransitionSupportList : public SupportList {
 public:
  // The plug-in's own transitions.
  TransitionSupportList();
  // Builds an empty list, with the name and limit handed unchanged to PtrList.
  TransitionSupportList(const char* name, uint32_t limit) : SupportList(name, limit) {}
  TransitionRoutine FindRoutine(const char* matchName) const;
};

class EffectSupportList : public SupportList {
 public:
  EffectSupportList();
  EffectSupportList(const char* name, uint32_t limit) : SupportList(name, limit) {}
  EffectRoutine FindRoutine(const char* matchName) const;
};
