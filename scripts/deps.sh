# Sourced by the run and test scripts: installs the Debian packages that are
# missing, and only those.

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "missing packages ${missing[*]}: run as root or install sudo" >&2; return 1; }
        as_root=(sudo)
    fi
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # A fresh machine may have no package lists yet.
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" \
        || { "${as_root[@]}" apt-get update && "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; }
}

# What building and running the panel needs (help2man makes the manual pages);
# the history reads and writes through Qt's SQLite and PostgreSQL drivers,
# and the workout window plays its cues through Qt Multimedia.
build_packages=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-svg-dev qt6-multimedia-dev help2man
                libqt6sql6-sqlite libqt6sql6-psql libpq-dev)

# What the tests need beyond that: clang and its runtimes for libFuzzer, the
# desktop-entry validator, the Debian packaging tools, Xvfb with what reads
# the pointer it shows, D-Bus and the accessibility bus a screen reader
# hears the workout window on, and what the benchmark measures beside: valgrind's
# instruction counts and gnuplot; the MinGW-w64 cross compiler that checks the
# portable parts compile for Windows; ser2net and socat, the network bridge
# the end-to-end test drives; xmllint for the workout program's MIME type;
# for the gym on a network of namespaces, ip (iproute2) for its links,
# vde_switch and wirefilter (vde2) for the hall's switch and the wires that
# delay its frames, nft (nftables) to cut a desk's link, and openssl for the
# server's certificate authority and certificate.
test_packages=(clang libclang-rt-14-dev desktop-file-utils dpkg-dev file lintian appstream man-db bsdextrautils
               xvfb xauth xdotool dbus-daemon at-spi2-core libx11-dev libxfixes-dev xcursor-themes valgrind gnuplot-nox
               g++-mingw-w64-x86-64-posix ser2net socat libxml2-utils postgresql iproute2 vde2 nftables openssl)

# Builds (or brings up to date) the given build folder; further arguments go to cmake.
build_tree() {
    local tree=$1
    shift
    cmake -S "$root" -B "$tree" -G Ninja "$@" >/dev/null
    cmake --build "$tree" -j "$(nproc)"
}

# Builds only the named programs of the given build folder.
build_programs() {
    local tree=$1
    shift
    cmake -S "$root" -B "$tree" -G Ninja >/dev/null
    cmake --build "$tree" -j "$(nproc)" --target "$@"
}

# The official FIT decoder that the tests check FIT files with, into the
# given build folder's fit-decoder/, at the version that
# tests/fit_decoder/package-lock.json pins.
install_fit_decoder() {
    local into=$1/fit-decoder
    # Where node did not come with its own npm, Debian packages both.
    command -v npm >/dev/null || ensure_packages nodejs npm
    mkdir -p "$into"
    cp "$root/tests/fit_decoder/package.json" "$root/tests/fit_decoder/package-lock.json" "$into/"
    (cd "$into" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
}
