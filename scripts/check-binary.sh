#!/bin/bash
# Checks one shipped binary: PE kind and bitness, the named exports (with
# their ordinals where given as name@N), and imports from system DLLs only.
# usage: check-binary.sh OBJDUMP FILE dll|exe 32|64 [export[@ordinal] ...]
set -u
objdump=$1 file=$2 kind=$3 bits=$4
shift 4
fail() { echo "FAIL $(basename "$file"): $*"; bad=1; }
bad=0
[ -f "$file" ] || { echo "FAIL: $file not built"; exit 1; }
dump=$("$objdump" -p "$file") || { echo "FAIL: objdump cannot read $file"; exit 1; }

magic=$(awk '/^Magic/ {print $2; exit}' <<<"$dump")
case $bits in
  32) [ "$magic" = 010b ] || fail "not PE32 (magic $magic)"
      grep -q 'file format pei-i386' <<<"$dump" || fail "not i386";;
  64) [ "$magic" = 020b ] || fail "not PE32+ (magic $magic)"
      grep -q 'file format pei-x86-64' <<<"$dump" || fail "not x86-64";;
esac
chars=$((16#$(awk '/^Characteristics/ {sub(/^0x/, "", $2); print $2; exit}' <<<"$dump")))
if [ "$kind" = dll ]; then
  (( chars & 0x2000 )) || fail "not a DLL"
else
  (( chars & 0x2000 )) && fail "a DLL, not a program"
fi

base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^\t\[/ {gsub(/[\[\]]/, ""); print $1, $2; next} on {on=0}' <<<"$dump")
for want in "$@"; do
  name=${want%@*}
  line=$(awk -v n="$name" '$2 == n' <<<"$names")
  [ -n "$line" ] || { fail "export $name missing"; continue; }
  if [ "$want" != "$name" ]; then
    ord=$(( $(cut -d' ' -f1 <<<"$line") + base ))
    [ "$ord" = "${want#*@}" ] || fail "export $name has ordinal $ord, not ${want#*@}"
  fi
done

system='^(kernel32|user32|gdi32|advapi32|msvcrt|shell32|ole32|oleaut32|comctl32|comdlg32|setupapi|shlwapi|d3d9|opengl32|glu32|version|winmm|uxtheme|ntdll|rpcrt4|ws2_32|bcrypt|crypt32|mpr|imm32)\.dll$'
while read -r dll; do
  lc=$(tr 'A-Z' 'a-z' <<<"$dll")
  [[ $lc =~ $system ]] || fail "imports $dll"
done < <(awk '/DLL Name:/ {print $3}' <<<"$dump")
[ $bad = 0 ] && echo "ok $(basename "$file"): PE$bits $kind, exports: $*"
exit $bad
