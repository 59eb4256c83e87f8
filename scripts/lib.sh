# Shared by the project's scripts: where things are, and the system packages.
# shellcheck shell=bash

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Builds live outside the source tree, one per clone.
build_root=${MODBUS_RTU_CLIENT_BUILD_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/modbus-rtu-client/$(printf '%s' "$repo_root" | md5sum | cut -c1-12)}

# The Qt development package of each major.
qt_package() {
    case "$1" in
    5) echo qtbase5-dev ;;
    6) echo qt6-base-dev ;;
    esac
}

# What the tests need of each major besides: Qt's private headers, through
# which they turn assistive technology on as a screen reader does.
qt_test_packages() {
    local dev
    dev=$(qt_package "$1")
    echo "$dev" "${dev%-dev}-private-dev"
}

# Each major builds in a directory of its own; Qt 5's has no suffix.
qt_suffix_of() {
    [ "$1" = 5 ] || echo "-qt$1"
}

# Qt 5 unless QT_MAJOR=6 is set.
qt_major=${QT_MAJOR:-5}
if [ -z "$(qt_package "$qt_major")" ]; then
    echo "QT_MAJOR is '$qt_major'; it must be 5 or 6" >&2
    exit 2
fi
qt_suffix=$(qt_suffix_of "$qt_major")

packages=(build-essential cmake pkg-config "$(qt_package "$qt_major")" libmodbus-dev fonts-liberation)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing_packages() {
    local missing=() p
    for p in "${packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$repo_root" -B "$dir" -DQT_MAJOR="$qt_major" "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
