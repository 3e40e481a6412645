// A late-bound client in JScript: every argument by value, numbers as
// JScript holds them. What comes back is each call's error number.
// usage: cscript mount.js MOVIE
function call(what, f) {
  try {
    f();
    WScript.Echo(what + " 0");
  } catch (e) {
    WScript.Echo(what + " " + (e.number >>> 0).toString(16).toUpperCase());
  }
}
var o = null;
call("create", function () { o = new ActiveXObject("QuorrelShellExt.AviContextMenu"); });
if (o === null) WScript.Quit(1);
var p = WScript.Arguments.Item(0);
call("check", function () { o.do_checkIfAviMounted(p, p.length * 2, 0, 0); });
call("mount", function () { o.do_mountImage(0, p, p.length * 2, 0); });
call("mount again", function () { o.do_mountImage(0, p, String(p.length * 2), 0); });
call("mount with half a byte more", function () { o.do_mountImage(0, p, p.length * 2 + 0.5, 0); });
call("unmount D", function () { o.do_unmountImage(0, "D".charCodeAt(0)); });
call("mount once more", function () { o.do_mountImage(0, p, p.length * 2, 0); });
