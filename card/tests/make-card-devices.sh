#!/bin/bash
# Gives the test prefix three device files that the card's interface paths
# open: dosdevices links named like the paths SetupAPI hands out. The files
# live in the prefix, so both build trees share them.
set -eu
dir="$WINEPREFIX/card-devices"
mkdir -p "$dir"
guid='{8cd24efd-9b42-4cf7-9aeb-748b404d931c}'
for n in 0 1 2; do
  [ -e "$dir/card$n.dev" ] || : > "$dir/card$n.dev"
  ln -sfn "$dir/card$n.dev" "$WINEPREFIX/dosdevices/root#strando#000$n#$guid"
done
