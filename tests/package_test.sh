#!/usr/bin/env bash
# Installs into a staging folder and builds the Debian package, then checks
# both hold exactly what an operator's machine should get.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="./usr/bin/tovrane-panel
./usr/bin/tovrane-sim
./usr/share/applications/tovrane-panel.desktop
./usr/share/icons/hicolor/scalable/apps/tovrane-panel.svg"

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$work/stage" && find . -type f -o -type l | sort)
[ "$installed" = "$expected" ] || fail "installed files differ:"$'\n'"$installed"
desktop-file-validate "$work/stage/usr/share/applications/tovrane-panel.desktop" || fail "desktop entry does not validate"

(cd "$build" && cpack -B "$work/package" >/dev/null) || fail "cpack failed"
deb=$(ls "$work"/package/tovrane-panel_*.deb)
info=$(dpkg-deb --info "$deb")
echo "$info"
for field in "Package: tovrane-panel" "Maintainer: Tovrane panel team <panel@tovrane.example>" \
             "Description: control panel for a Tovrane climbing machine" "Section: electronics"; do
    grep -qF " $field" <<<"$info" || fail "package info lacks '$field'"
done
depends=$(grep "^ Depends:" <<<"$info")
for library in libqt6serialport6 libqt6widgets6 libqt6core6 libc6 libstdc++6; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort)
[ "$contents" = "$expected" ] || fail "package contents differ:"$'\n'"$contents"
echo "package_test: $(basename "$deb") holds the expected files and fields"
