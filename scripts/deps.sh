# Sourced by the other scripts: installs the Debian packages a step needs, only when missing.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    # Some of the test programs (nginx, tinyproxy) come as system services that Debian starts on
    # install, on fixed ports; the tests start their own copies, so the services are kept from
    # starting while installing, unless the machine already has a policy of its own.
    local policy=/usr/sbin/policy-rc.d own_policy=0 status=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" &&
            own_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
        status=$?
    [ "$own_policy" -eq 0 ] || $sudo rm -f "$policy"
    return "$status"
}

# Everything the loader, its tests and its tools are built from, Qt's translations that the
# loader installs for the system's language (its standard buttons in Chinese), and Qt's
# translation tools that build the loader's own (translations/*.ts). The MinGW-w64 compiler
# builds the sample platform module's Windows launcher.
BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    qt6-tools-dev qt6-l10n-tools
    libquazip1-qt6-dev zlib1g-dev
    qt6-httpserver-dev qt6-websockets-dev
    libssl-dev libzstd-dev
    fonts-wqy-microhei fontconfig
    qt6-translations-l10n
    g++-mingw-w64-x86-64-posix
)
# What the tests drive besides the code itself.
TEST_PACKAGES=(
    clang libclang-rt-14-dev
    xvfb xauth
    unzip libarchive-tools zip openssl
    python3
    xdotool
    nginx-light tinyproxy curl
)
# What the demo (scripts/run) needs when there is no display: a virtual one, and a way to
# answer the update prompts nobody can see.
DEMO_HEADLESS_PACKAGES=(
    xvfb xauth xdotool
)
# The Windows x86-64 build (scripts/windows-toolchain, scripts/windows) and its tests under Wine:
# Debian's MinGW-w64 compilers and zlib, the tools that unpack and build Debian's source
# packages, the host Qt whose moc, rcc and uic the cross build of Qt uses, and Wine on a virtual
# display.
WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
    dpkg-dev patch perl make cmake ninja-build
    qt6-base-dev qt6-base-dev-tools
    wine64 xvfb xauth zip
)
