/*
 * Builds two tables that map a match name to the routine that handles it, one for transitions and
 * one for effects, each filled in its constructor. SupportList owns its heap entries in a pointer
 * list and frees them on destruction. Lookup scans in insertion order with strcmp. Each
 * FindRoutine casts the stored address back to its routine type, or returns null for an unknown or
 * null name.
 */
#include "SupportLists.h"

#include <cstring>
#include <new>

#include "PixelEffects.h"

namespace {
const char kTransitionListName[] = "Strando Adobe Premiere Pro transition support list";
const char kEffectListName[] = "Strando Adobe Premiere Pro effect support list";
const uint32_t kSupportPoolLimit = 5;

template <typename F>
void* RoutineAddress(F f) {
  return reinterpret_cast<void*>(f);
}
}  // namespace

SupportList::~SupportList() {
  PtrNode* at = list_.Head();
  while (void* e = list_.GetNext(at)) delete static_cast<SupportEntry*>(e);
}

HRESULT SupportList::AddEntry(const char* matchName, void* routine) {
  if (!matchName || !routine) return E_POINTER;
  SupportEntry* e = new (std::nothrow) SupportEntry{matchName, routine};
  if (!e) return E_OUTOFMEMORY;
  // An entry the list cannot take is deleted here, so a failed add leaves nothing behind.
  if (!list_.PushBack(e)) {
    delete e;
    return E_OUTOFMEMORY;
  }
  return 0;
}

const SupportEntry* SupportList::Lookup(const char* matchName) const {
  if (!matchName) return nullptr;
  PtrNode* at = list_.Head();
  while (void* p = list_.GetNext(at)) {
    const SupportEntry* e = static_cast<const SupportEntry*>(p);
    // For duplicate names, the earliest added entry wins.
    if (std::strcmp(e->matchName, matchName) == 0) return e;
  }
  return nullptr;
}

TransitionSupportList::TransitionSupportList() : SupportList(kTransitionListName, kSupportPoolLimit) {
  // Add results go unchecked, so an entry that fails to add is simply absent and FindRoutine
  // returns null for its name.
  AddEntry("ADBE Cross Dissolve", RoutineAddress(&CrossDissolve));
  AddEntry("ADBE Additive Dissolve", RoutineAddress(&AdditiveDissolve));
  AddEntry("ADBE Dip To Black", RoutineAddress(&DipToBlack));
}

TransitionRoutine TransitionSupportList::FindRoutine(const char* matchName) const {
  const SupportEntry* e = Lookup(matchName);
  return e ? reinterpret_cast<TransitionRoutine>(e->routine) : nullptr;
}

EffectSupportList::EffectSupportList() : SupportList(kEffectListName, kSupportPoolLimit) {
  AddEntry("AE.ADBE Invert", RoutineAddress(&InvertEffect));
  AddEntry("PR.ADBE Black & White", RoutineAddress(&BlackAndWhiteEffect));
}

EffectRoutine EffectSupportList::FindRoutine(const char* matchName) const {
  const SupportEntry* e = Lookup(matchName);
  return e ? reinterpret_cast<EffectRoutine>(e->routine) : nullptr;
}
