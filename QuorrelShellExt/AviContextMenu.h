// AviContextMenu: Explorer's context-menu handler for movies and movie
// drives, and the automation object through which programs mount,
// unmount and test movies. The object is also the context of a running
// mount, shared by the workflow, the progress dialog and its poll thread.
#pragma once
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <string>

#include "ComDispatch.h"
#include "ComObject.h"
#include "MountDriver.h"
#include "MountSystem.h"
#include "QuorrelShellExt_i.h"

namespace rgmount {

class CAviContextMenu : public vyrcom::ObjectRoot,
                        public vyrcom::DispatchImpl<IAviContextMenu, &IID_IAviContextMenu>,
                        public IContextMenu,
                        public IShellExtInit {
 public:
  CAviContextMenu();
  ~CAviContextMenu() override;

  HRESULT FinalConstruct();
  static const vyrcom::InterfaceEntry* InterfaceMap();

  // IDispatch (the rest comes from DispatchImpl)
  STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* exception, UINT* argError) override;

  // IAviContextMenu
  STDMETHOD(do_mountImage)(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive) override;
  STDMETHOD(do_mountImageEx)(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive, ULONG flags) override;
  STDMETHOD(do_unmountImage)(HWND owner, WCHAR* drive) override;
  STDMETHOD(do_checkIfAviMounted)(WCHAR* path, ULONG bytes, ULONG* mounted, WCHAR* drive) override;

  // IContextMenu
  STDMETHOD(QueryContextMenu)(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) override;
  STDMETHOD(InvokeCommand)(CMINVOKECOMMANDINFO* info) override;
  STDMETHOD(GetCommandString)(UINT_PTR command, UINT type, UINT* reserved, CHAR* buffer, UINT chars) override;

  // IShellExtInit
  STDMETHOD(Initialize)(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY progId) override;

  // The Win32 calls of this object's workflows (the module's by default).
  void SetSystem(MountSystem* system) { m_sys = system; }
  MountSystem& System() const { return *m_sys; }

  // Menu state, for tests.
  bool MountMode() const { return m_bMountMode; }
  bool ShowItem() const { return m_bShowItem; }
  const wchar_t* File() const { return m_szFile; }
  WCHAR Drive() const { return m_chDrive; }

  // Members, in the order of the object's description; every one starts
  // zeroed so that calls out of the usual order read defined state.
  PIDLIST_ABSOLUTE m_pidlFolder = nullptr;
  WCHAR m_szFile[MAX_PATH] = {};
  IDataObject* m_pDataObj = nullptr;
  HKEY m_hkeyProgID = nullptr;
  char m_szVerbA[64] = {};
  WCHAR m_szVerbW[64] = {};
  DWORD m_nImageDisks = 0;
  WCHAR m_chDrive = 0;
  bool m_bMountMode = false;
  bool m_bShowItem = false;
  HANDLE m_hReadyEvent = nullptr;
  bool m_bBoxOpened = false;
  bool m_bSuccess = false;
  HWND m_hDlg = nullptr;
  std::wstring m_strStatus;
  DWORD m_dwMountFlags = 0;
  HANDLE m_hPollThread = nullptr;
  bool m_bPollStarted = false;
  std::atomic<bool> m_bStopPolling{false};
  HANDLE m_hBox = nullptr;
  bool m_bPhaseShown[8] = {};
  double m_dPercent = 0;
  DWORD m_dwStartTick = 0;
  double m_dRemaining = 0;
  double m_dFps = 0;
  VYRQBOX_MOVIE_STATUS m_curStatus = {};
  const wchar_t* m_pszStatusText = L"";

 private:
  // Copies an automation caller's path into m_szFile; E_INVALIDARG when the
  // byte count is larger than the buffer.
  HRESULT TakePath(const WCHAR* path, ULONG bytes);
  HRESULT MountImage(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive, ULONG flags);

  MountSystem* m_sys;
};

// "X:\" with X a letter.
bool IsDriveRoot(const wchar_t* path);
// Whether the path fits the image record after its "\??\" prefix.
bool PathFitsImageRecord(const wchar_t* path);

}  // namespace rgmount
