#!/usr/bin/env bash
# Installs every Debian package that building and testing the system needs, on
# Debian 12 (a minimal debootstrap root included). Idempotent: runs apt-get only
# when something is missing. It never stops, kills or disables anything it did not
# install itself: the tests start their own nginx, coturn and sshd on loopback
# ports or in private network namespaces.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev lld
  # the sanitiser's symboliser for the clang above (suppressions match by function name)
  llvm-14 llvm
  # what a minimal root lacks: ps/pkill, /etc/services and /etc/protocols, time zones, certificates
  procps netbase tzdata ca-certificates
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
  sox espeak-ng python3-numpy libswresample-dev multimon-ng libavcodec-dev libavfilter-dev libtbb-dev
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
  # the SIP load balancer in front of several recorders (its shipped configuration's test)
  kamailio kamailio-tls-modules
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
say() { echo "install-deps: $*"; }

# FDK AAC lives in Debian's non-free component.
enable_non_free() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    if ! grep -Eq '^Components:.*\bnon-free\b' "$f"; then
      say "adding the non-free component to $f (for libfdk-aac-dev)"
      $SUDO sed -i -E '/^Components:/{/non-free/!s/$/ non-free/}' "$f"
    fi
  elif [ -f /etc/apt/sources.list ] && ! grep -Eq '^deb .*debian.* non-free' /etc/apt/sources.list; then
    say "adding the non-free component to /etc/apt/sources.list (for libfdk-aac-dev)"
    $SUDO sed -i -E '/^deb .*debian/{/non-free/!s/$/ non-free/}' /etc/apt/sources.list
  fi
}

say "checking ${#PACKAGES[@]} Debian packages"
# One dpkg-query for the whole list; a package it does not know prints nothing.
declare -A installed=()
while read -r name state; do
  [ "$state" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  say "all present"
  exit 0
fi
say "missing ${#missing[@]}: ${missing[*]}"

# Services whose package this run installs: left stopped afterwards.
SERVICES=(nginx:nginx coturn:coturn openssh-server:ssh)
new_services=()
for entry in "${SERVICES[@]}"; do
  pkg=${entry%%:*}
  for m in "${missing[@]}"; do
    [ "$m" = "$pkg" ] && new_services+=("${entry#*:}")
  done
done

enable_non_free
export DEBIAN_FRONTEND=noninteractive
say "answering wireshark-common's question: no set-uid dumpcap"
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
say "apt-get update"
$SUDO apt-get update -qq
say "apt-get install ${#missing[@]} packages (this takes a few minutes)"
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# A server this run has just installed is not meant to serve: stop it and keep it
# from starting at boot, through the service manager only.
for svc in "${new_services[@]}"; do
  if [ -d /run/systemd/system ]; then
    say "stopping and disabling the $svc service it has just installed"
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || say "could not stop $svc (systemctl failed)"
  elif command -v invoke-rc.d >/dev/null; then
    # No systemd (a container or chroot): its init script, which knows its own pid file.
    say "stopping the $svc service it has just installed"
    $SUDO invoke-rc.d "$svc" stop >/dev/null 2>&1 || true
  fi
done
say "done"
