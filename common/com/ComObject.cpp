/*
 * Answers QueryInterface from an interface map: IUnknown goes to the first entry and any other IID
 * to the first matching entry, returned as the object address plus that entry's offset, with one
 * reference added.
 */
#include "ComObject.h"

namespace vyrcom {

HRESULT QueryFromMap(void* object, const InterfaceEntry* map, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!map || !map[0].iid) return E_NOINTERFACE;
  const InterfaceEntry* hit = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    hit = &map[0];
  } else {
    for (const InterfaceEntry* e = map; e->iid; ++e) {
      if (IsEqualIID(iid, *e->iid)) {
        hit = e;
        break;
      }
    }
  }
  if (!hit) return E_NOINTERFACE;
  IUnknown* face = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + hit->offset);
  face->AddRef();
  *out = face;
  return S_OK;
}

}  // namespace vyrcom
