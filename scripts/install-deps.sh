#!/usr/bin/env bash
# Installs every Debian package that building and testing the system needs.
# Idempotent: runs apt-get update only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # test and bench frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev openssl
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-locale-dev libboost-date-time-dev
  nlohmann-json3-dev libunbound-dev libsrtp2-dev libjpeg62-turbo-dev libexpat1-dev uuid-dev libbsd-dev
  libpoco-dev libfreetype-dev libfdk-aac-dev libspeex-dev libspeexdsp-dev libarchive-dev
  libsaml-dev libxmltooling-dev libxerces-c-dev libxml-security-c-dev
  libprotobuf-dev protobuf-compiler libpam0g-dev libcrypt-dev
  libarchive-tools zip unzip xmlsec1 libjwt-dev python3-cryptography libfcgi-bin libfcgi-dev wrk
  sox espeak-ng python3-numpy libswresample-dev multimon-ng libavcodec-dev libtbb-dev
  libjpeg-turbo-progs libswscale-dev libavutil-dev libopenh264-dev libx264-dev bsdutils socat
  # real peers and tools used by the tests
  ffmpeg x264 sip-tester nginx libnginx-mod-rtmp coturn dnsmasq tshark
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  python3 python3-aiortc python3-pylibsrtp python3-pysaml2 python3-jwt python3-websockets
  pamtester libpam-wrapper libnss-wrapper
  valgrind uuid-runtime xxd iproute2 curl wamerican util-linux
  # SIP peers for captured test traffic, XML checks, STUN peers
  baresip-core linphone-cli python3-lxml libxml2-utils python3-aioice libnice-dev
  # SDP and SIP bench comparison stacks, allocator comparison
  libsofia-sip-ua-dev libosip2-dev libre-dev libjemalloc-dev
  # login modules' end-to-end test: a real sshd on loopback in a private namespace
  openssh-server sshpass
  # fonts and text rendering checks, RTMPS proxy, packet-loss rules
  fonts-dejavu-core fonts-droid-fallback python3-freetype tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim
  libnginx-mod-stream nftables
  # a stand-in audio codec plugin that lets linphone offer what the recorder answers
  libmediastreamer-dev
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

# FDK AAC lives in Debian's non-free component.
enable_non_free() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    if ! grep -Eq '^Components:.*\bnon-free\b' "$f"; then
      $SUDO sed -i -E '/^Components:/{/non-free/!s/$/ non-free/}' "$f"
      return 0
    fi
  elif [ -f /etc/apt/sources.list ] && ! grep -Eq '^deb .*debian.* non-free' /etc/apt/sources.list; then
    $SUDO sed -i -E '/^deb .*debian/{/non-free/!s/$/ non-free/}' /etc/apt/sources.list
    return 0
  fi
  return 1
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
enable_non_free || true
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx and coturn are started by the tests themselves, on loopback only.
for svc in nginx coturn; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  $SUDO pkill -x "$svc" >/dev/null 2>&1 || true
done
pkill -x turnserver >/dev/null 2>&1 || true
# The login modules' test starts its own sshd in a private namespace.
$SUDO systemctl disable --now ssh >/dev/null 2>&1 || true
