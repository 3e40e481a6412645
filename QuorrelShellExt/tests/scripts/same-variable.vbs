' One variable as the path and as an [in,out] argument of the same call:
' the path reaches the drivers as the variable held it, and the variable
' then gets the result. "77" names a movie in the working folder and is
' also the letter M as a number.
' usage, in the folder of a movie named 77: cscript same-variable.vbs
On Error Resume Next
Set o = CreateObject("QuorrelShellExt.AviContextMenu")
p = "77"
o.do_mountImage 0, p, 4, p
WScript.Echo "mount " & Hex(Err.Number) & " on " & Chr(p) : Err.Clear
o.do_unmountImage 0, p
WScript.Echo "unmount " & Hex(Err.Number) : Err.Clear
o.do_mountImageEx 0, "77", 4, d, 1
WScript.Echo "mount " & Hex(Err.Number) & " on " & Chr(d) : Err.Clear
q = "77"
o.do_checkIfAviMounted q, 4, m, q
WScript.Echo "check " & Hex(Err.Number) & " mounted " & m & " on " & Chr(q) : Err.Clear
r = "77"
o.do_checkIfAviMounted r, 4, r, d
WScript.Echo "check " & Hex(Err.Number) & " mounted " & r : Err.Clear
' A Sub's ByRef parameters that hold array elements: what the host passes
' on for them is still one reference to the caller's variant.
Sub CheckInto(path, ByRef mounted, ByRef letter)
  o.do_checkIfAviMounted path, Len(path) * 2, mounted, letter
End Sub
Dim a(1)
CheckInto "77", a(0), a(1)
WScript.Echo "check through a sub " & Hex(Err.Number) & " mounted " & a(0) & " on " & Chr(a(1)) : Err.Clear
o.do_unmountImage 0, d
WScript.Echo "unmount " & Hex(Err.Number) : Err.Clear
