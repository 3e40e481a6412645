' A late-bound client as a user's script would be: the object by its
' ProgID, variables passed by reference, literals, a count given as text.
' usage: cscript mount.vbs MOVIE
On Error Resume Next
Set o = CreateObject("QuorrelShellExt.AviContextMenu")
WScript.Echo "create " & Hex(Err.Number) : Err.Clear
p = WScript.Arguments.Item(0)
m = 7 : d = 0
o.do_checkIfAviMounted p, Len(p) * 2, m, d
WScript.Echo "check " & Hex(Err.Number) & " mounted " & m : Err.Clear
o.do_mountImage 0, p, Len(p) * 2, d
WScript.Echo "mount " & Hex(Err.Number) & " on " & Chr(d) : Err.Clear
Dim letter
o.do_checkIfAviMounted p, CStr(Len(p) * 2), m, letter
WScript.Echo "check " & Hex(Err.Number) & " mounted " & m & " on " & Chr(letter) & " " & VarType(m) & " " & VarType(letter) : Err.Clear
o.do_checkIfAviMounted p, 40.5, m, letter
WScript.Echo "check with 40.5 bytes " & Hex(Err.Number) : Err.Clear
o.do_mountImage 0, p, Len(p) * 2, 0
WScript.Echo "mount again " & Hex(Err.Number) : Err.Clear
o.do_unmountImage 0, d
WScript.Echo "unmount " & Hex(Err.Number) : Err.Clear
o.do_checkIfAviMounted p, Len(p) * 2, m, d
WScript.Echo "check " & Hex(Err.Number) & " mounted " & m : Err.Clear
