#!/usr/bin/env bash
# Installs into a staging folder and builds the Debian package, then checks
# that both hold exactly what an operator's machine should get, and that the
# package passes the checks a distribution runs: lintian, appstreamcli and
# desktop-file-validate. Each manual page renders without a warning and names
# every option its program's --help gives.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What each package holds; the install holds all of them.
declare -A expected
expected[tovrane-panel]="./usr/bin/tovrane-panel
./usr/share/applications/example.tovrane.Panel.desktop
./usr/share/doc/tovrane-panel/changelog.gz
./usr/share/doc/tovrane-panel/copyright
./usr/share/icons/hicolor/scalable/apps/tovrane-panel.svg
./usr/share/man/man1/tovrane-panel.1.gz
./usr/share/metainfo/example.tovrane.Panel.metainfo.xml"
expected[tovrane-plot]="./usr/bin/tovrane-plot
./usr/share/applications/example.tovrane.Plot.desktop
./usr/share/doc/tovrane-plot/changelog.gz
./usr/share/doc/tovrane-plot/copyright
./usr/share/icons/hicolor/scalable/apps/tovrane-plot.svg
./usr/share/man/man1/tovrane-plot.1.gz
./usr/share/metainfo/example.tovrane.Plot.metainfo.xml"
expected[tovrane-workout]="./usr/bin/tovrane-workout
./usr/share/applications/example.tovrane.Workout.desktop
./usr/share/doc/tovrane-workout/changelog.gz
./usr/share/doc/tovrane-workout/copyright
./usr/share/icons/hicolor/scalable/apps/tovrane-workout.svg
./usr/share/man/man1/tovrane-workout.1.gz
./usr/share/metainfo/example.tovrane.Workout.metainfo.xml
./usr/share/mime/packages/example.tovrane.Workout.xml"
expected[tovrane-gym]="./usr/bin/tovrane-gym
./usr/share/applications/example.tovrane.Gym.desktop
./usr/share/doc/tovrane-gym/changelog.gz
./usr/share/doc/tovrane-gym/copyright
./usr/share/icons/hicolor/scalable/apps/tovrane-gym.svg
./usr/share/man/man1/tovrane-gym.1.gz
./usr/share/metainfo/example.tovrane.Gym.metainfo.xml"
for program in tovrane-ctl tovrane-sim tovrane-history; do
    expected[$program]="./usr/bin/$program
./usr/share/doc/$program/changelog.gz
./usr/share/doc/$program/copyright
./usr/share/man/man1/$program.1.gz"
done
# tovrane-ctl also ships the board's and the desk's commands.
expected[tovrane-ctl]=$(sort <<<"${expected[tovrane-ctl]}
./usr/bin/tovrane-board
./usr/bin/tovrane-desk
./usr/share/tovrane-ctl/ser2net.yaml
./usr/share/man/man1/tovrane-board.1.gz
./usr/share/man/man1/tovrane-desk.1.gz")
# No program: the program file's format and what to start from, which
# tovrane-ctl and tovrane-workout both depend on.
expected[tovrane-common]="./usr/share/doc/tovrane-common/changelog.gz
./usr/share/doc/tovrane-common/copyright
./usr/share/doc/tovrane-common/examples/endurance-20.program
./usr/share/doc/tovrane-common/examples/intervals.program
./usr/share/doc/tovrane-common/examples/warm-up.program
./usr/share/man/man5/tovrane-program.5.gz"
programs="tovrane-panel tovrane-ctl tovrane-sim tovrane-plot tovrane-workout tovrane-history tovrane-gym"
all=$(for package in $programs tovrane-common; do echo "${expected[$package]}"; done | sort)

stage=$work/stage
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$stage" && find . -type f -o -type l | sort)
[ "$installed" = "$all" ] || fail "installed files differ:"$'\n'"$installed"
for app in Panel Plot Workout Gym; do
    desktop-file-validate "$stage/usr/share/applications/example.tovrane.$app.desktop" \
        || fail "desktop entry of $app does not validate"
    appstreamcli validate --no-net --explain "$stage/usr/share/metainfo/example.tovrane.$app.metainfo.xml" \
        || fail "AppStream metadata of $app does not validate"
done

version=$("$stage/usr/bin/tovrane-ctl" --version)
for program in $programs; do
    [ "$("$stage/usr/bin/$program" --version)" = "$program ${version#tovrane-ctl }" ] || fail "$program --version"
    page=$stage/usr/share/man/man1/$program.1.gz
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $program.1"
    [ -z "$warnings" ] || fail "$program.1 renders with warnings: $warnings"
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section" <<<"$text" || fail "$program.1 has no $section section"
    done
    for option in $(QT_QPA_PLATFORM= "$stage/usr/bin/$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
        grep -qF -- "$option" <<<"$text" || fail "$program.1 does not name $option from --help"
    done
    # A command copied from the page must run: no line ends in a backslash.
    ! grep -qE '\\$' <<<"$text" || fail "$program.1 has a line ending in a backslash: $(grep -E '\\$' <<<"$text" | head -1)"
done
ctl_page=$(MANWIDTH=200 man -l "$stage/usr/share/man/man1/tovrane-ctl.1.gz" 2>/dev/null | col -b)
grep -A1 "^SEE ALSO" <<<"$ctl_page" | grep -qF "tovrane-plot(1)" || fail "tovrane-ctl.1's SEE ALSO lacks tovrane-plot(1)"
grep -qE '^ +send \[--raw\] BYTE\.\.\.$' <<<"$ctl_page" || fail "tovrane-ctl.1: send's description runs into its command line"
# In the pages' source: a rendered page may hyphenate a word at a line's end.
for status in "tovrane-ctl:130 after Ctrl+C" "tovrane-ctl:143 after SIGTERM" "tovrane-ctl:129 after SIGHUP" \
              "tovrane-ctl:141 when standard output was closed" "tovrane-panel:143, 130 or 129 when SIGTERM, Ctrl+C or SIGHUP" \
              "tovrane-workout:143, 130 or 129 when SIGTERM, Ctrl+C or SIGHUP"; do
    gzip -dc "$stage/usr/share/man/man1/${status%%:*}.1.gz" | tr -s ' \n' ' ' | grep -qF "${status#*:}" \
        || fail "${status%%:*}.1's exit statuses lack '${status#*:}'"
done
grep -qF "dialout" <<<"$(man -l "$stage/usr/share/man/man1/tovrane-panel.1.gz" 2>/dev/null)" \
    || fail "tovrane-panel.1 says nothing of the dialout group"
grep -q "^EXAMPLES" <<<"$(man -l "$stage/usr/share/man/man1/tovrane-ctl.1.gz" 2>/dev/null | col -b)" \
    || fail "tovrane-ctl.1 has no examples"
warnings=$(man --warnings -l "$stage/usr/share/man/man5/tovrane-program.5.gz" 2>&1 >/dev/null) \
    || fail "man cannot render tovrane-program.5"
[ -z "$warnings" ] || fail "tovrane-program.5 renders with warnings: $warnings"
# The board's and the desk's commands: a page each, and the board finds its
# configuration where it is installed.
for command in tovrane-board tovrane-desk; do
    warnings=$(man --warnings -l "$stage/usr/share/man/man1/$command.1.gz" 2>&1 >/dev/null) \
        || fail "man cannot render $command.1"
    [ -z "$warnings" ] || fail "$command.1 renders with warnings: $warnings"
done
mkdir "$work/fake"
printf '#!/bin/sh\n[ "$2" = -c ] && grep -F connector: "$3"\n' >"$work/fake/ser2net"
chmod +x "$work/fake/ser2net"
served=$(PATH="$work/fake:$PATH" "$stage/usr/bin/tovrane-board" /dev/null 2>&1) || fail "tovrane-board: $served"
grep -qF "connector: serialdev,/dev/null,9600n81,local" <<<"$served" \
    || fail "tovrane-board did not give ser2net the installed configuration: $served"
# The desk's tunnel and bridge, with stand-ins for ssh and socat that say
# what they were given: the stand-in socat lets the stand-in ssh end, which
# ends the desk. --local-port moves this computer's end only.
mkfifo "$work/tunnel"
printf '#!/bin/sh\necho "$*" >"%s/ssh.args"\nread -r _ <"%s/tunnel"\n' "$work" "$work" >"$work/fake/ssh"
printf '#!/bin/sh\necho "$*" >"%s/socat.args"\necho >"%s/tunnel"\n' "$work" "$work" >"$work/fake/socat"
chmod +x "$work/fake/ssh" "$work/fake/socat"
while IFS='|' read -r options local_end board_end; do
    # shellcheck disable=SC2086
    said=$(PATH="$work/fake:$PATH" "$stage/usr/bin/tovrane-desk" $options someone@board 2>&1) && status=0 || status=$?
    [ "$status" = 1 ] || fail "tovrane-desk $options: exit $status, not 1 once the tunnel ended: $said"
    grep -qF -- "-L 127.0.0.1:$local_end:127.0.0.1:$board_end someone@board" "$work/ssh.args" \
        || fail "tovrane-desk $options: ssh got $(cat "$work/ssh.args")"
    grep -qF "tcp:127.0.0.1:$local_end" "$work/socat.args" || fail "tovrane-desk $options: socat got $(cat "$work/socat.args")"
done <<'ENDS'
|3333|3333
--local-port 3334|3334|3333
--local-port=3334|3334|3333
ENDS
for wrong in "--local-port" "--local-port x someone@board" "--local-port 70000 someone@board" "--nonsense someone@board"; do
    # shellcheck disable=SC2086
    said=$("$stage/usr/bin/tovrane-desk" $wrong 2>&1) && status=0 || status=$?
    [ "$status" = 2 ] && [ "$(sed -n 2p <<<"$said")" = "Try 'tovrane-desk --help'." ] \
        || fail "tovrane-desk $wrong: exit $status, not a usage error: $said"
done
xmllint --noout "$stage/usr/share/mime/packages/example.tovrane.Workout.xml" \
    || fail "the workout program's MIME type is not well-formed XML"
grep -q "tovrane-workout" <<<"$(man -l "$stage/usr/share/man/man5/tovrane-program.5.gz" 2>/dev/null)" \
    || fail "tovrane-program.5 does not name tovrane-workout"
for example in "$stage"/usr/share/doc/tovrane-common/examples/*.program; do
    "$stage/usr/bin/tovrane-ctl" program --dry-run "$example" >/dev/null || fail "$example does not pass --dry-run"
done

(cd "$build" && cpack -B "$work/package" >/dev/null) || fail "cpack failed"
for program in $programs; do
    deb=$(ls "$work"/package/${program}_*.deb)
    info=$(dpkg-deb --info "$deb")
    echo "$info"
    for field in "Package: $program" "Version: ${version#tovrane-ctl }" \
                 "Maintainer: Tovrane panel team <panel@tovrane.example>" "Section: electronics"; do
        grep -qF " $field" <<<"$info" || fail "$program: package info lacks '$field'"
    done
    depends=$(grep "^ Depends:" <<<"$info")
    if [ "$program" = tovrane-ctl ] || [ "$program" = tovrane-workout ]; then
        grep -qF "tovrane-common (= ${version#tovrane-ctl })" <<<"$depends" || fail "$program: Depends lacks tovrane-common: $depends"
    fi
    case $program in
        tovrane-panel) libraries="libqt6serialport6 libqt6widgets6 libqt6core6 libc6 libstdc++6" ;;
        tovrane-ctl) libraries="libqt6serialport6 libqt6core6 libc6 libstdc++6" ;;
        tovrane-sim) libraries="libc6 libstdc++6" ;;
        tovrane-plot) libraries="libqt6svg6 libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6" ;;
        tovrane-workout) libraries="libqt6serialport6 libqt6svg6 libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6" ;;
        tovrane-history) libraries="libqt6sql6-sqlite libqt6sql6 libqt6core6 libc6 libstdc++6" ;;
        tovrane-gym) libraries="libqt6sql6-psql libqt6sql6 libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6" ;;
    esac
    for library in $libraries; do
        grep -q "$library" <<<"$depends" || fail "$program: Depends lacks $library: $depends"
    done
    # A board beside the machine takes tovrane-ctl without the GUI stack.
    if [ "$program" = tovrane-ctl ] || [ "$program" = tovrane-sim ] || [ "$program" = tovrane-history ]; then
        ! grep -qE "libqt6(gui|widgets)" <<<"$depends" || fail "$program depends on a Qt GUI library: $depends"
    fi
    # They take over the files of the single package that held every program until 1.1.0.
    if [ "$program" = tovrane-ctl ] || [ "$program" = tovrane-sim ]; then
        for field in "Breaks: tovrane-panel (<< 1.1.0)" "Replaces: tovrane-panel (<< 1.1.0)"; do
            grep -qF " $field" <<<"$info" || fail "$program: package info lacks '$field'"
        done
    fi
    contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort)
    [ "$contents" = "${expected[$program]}" ] || fail "$program: package contents differ:"$'\n'"$contents"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/bin/$program" >"$work/$program"
    file "$work/$program" | grep -q ", stripped" || fail "$program is not stripped"

    # Errors and warnings fail, and so does a lintian that cannot run; info
    # and pedantic tags are listed.
    tags=$(lintian --display-info --pedantic "$deb" 2>&1) || fail "lintian did not run on $program or failed: $tags"
    tags=$(grep -v "running with root privileges" <<<"$tags" || true)
    echo "lintian $(basename "$deb"):"
    echo "${tags:-  no tags}"
    ! grep -qE "^[EW]: " <<<"$tags" || fail "lintian reports errors or warnings for $program"
done
common=$(ls "$work"/package/tovrane-common_*_all.deb) || fail "no tovrane-common package for all architectures"
info=$(dpkg-deb --info "$common")
echo "$info"
for field in "Package: tovrane-common" "Version: ${version#tovrane-ctl }" "Architecture: all"; do
    grep -qF " $field" <<<"$info" || fail "tovrane-common: package info lacks '$field'"
done
contents=$(dpkg-deb --contents "$common" | awk '{print $6}' | grep -v '/$' | sort)
[ "$contents" = "${expected[tovrane-common]}" ] || fail "tovrane-common: package contents differ:"$'\n'"$contents"
tags=$(lintian --display-info --pedantic "$common" 2>&1) || fail "lintian did not run on tovrane-common or failed: $tags"
tags=$(grep -v "running with root privileges" <<<"$tags" || true)
echo "lintian $(basename "$common"):"
echo "${tags:-  no tags}"
! grep -qE "^[EW]: " <<<"$tags" || fail "lintian reports errors or warnings for tovrane-common"
# The upgrade from 1.0.0, whose one package held tovrane-ctl and tovrane-sim,
# into a dpkg root of its own.
old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/share/man/man1"
for program in tovrane-panel tovrane-ctl tovrane-sim; do
    cp "$stage/usr/bin/$program" "$old/usr/bin/"
    cp "$stage/usr/share/man/man1/$program.1.gz" "$old/usr/share/man/man1/"
done
printf 'Package: tovrane-panel\nVersion: 1.0.0\nArchitecture: %s\nMaintainer: x <x@tovrane.example>\nDescription: old\n' \
    "$(dpkg --print-architecture)" >"$old/DEBIAN/control"
dpkg-deb --build --root-owner-group "$old" "$work/tovrane-panel_1.0.0.deb" >/dev/null
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
in_root=(dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless)
"${in_root[@]}" -i "$work/tovrane-panel_1.0.0.deb" >/dev/null || fail "the 1.0.0 package does not install"
# As apt upgrades: the new panel together with the packages that take its files over.
"${in_root[@]}" -i "$work"/package/tovrane-{panel,ctl,sim}_*.deb >/dev/null 2>"$work/upgrade.err" \
    || fail "1.1.0 does not install over tovrane-panel 1.0.0: $(cat "$work/upgrade.err")"
for program in tovrane-ctl tovrane-sim; do
    [ "$("${in_root[@]}" -S "/usr/bin/$program" 2>/dev/null)" = "$program: /usr/bin/$program" ] \
        || fail "$program does not own /usr/bin/$program after the upgrade"
done

# Every package together, as a desk with the window and the plot has them:
# no file in two packages, and the program format's page found by man.
"${in_root[@]}" -i "$work"/package/tovrane-{plot,workout,common,history,gym}_*.deb >/dev/null 2>"$work/together.err" \
    || fail "the packages do not install together: $(cat "$work/together.err")"
man -M "$root/usr/share/man" -w tovrane-program >/dev/null 2>&1 || fail "man finds no tovrane-program page beside tovrane-workout"
[ -f "$root/usr/share/doc/tovrane-common/examples/warm-up.program" ] || fail "no example programs beside tovrane-workout"

echo "package_test: $programs each hold the expected files and fields and pass lintian, and so does tovrane-common; appstreamcli and desktop-file-validate pass"
