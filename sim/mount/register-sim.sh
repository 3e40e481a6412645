#!/bin/bash
# Registers the simulated-driver build of rgmount.dll in the tests' prefix.
# usage: register-sim.sh DLL
set -u
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
/usr/lib/wine/wine64 regsvr32 /s "$1" || { echo "regsvr32 of $1 answered $?"; exit 1; }
echo "registered $1"
