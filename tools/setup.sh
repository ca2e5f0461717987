#!/bin/sh
# setup.sh -- what the native build and its tests need on a Debian or Ubuntu
# machine: the compiler and CMake, GoogleTest, Python for the test scripts,
# and for the ring reader and `rimla ship` nlohmann-json, pkg-config and
# GnuTLS (its RELP client is the tool's own), with rsyslog, its RELP input
# and its TLS driver as the shipping tests' receiver, and openssl for the
# TLS tests' certificates.
# The Windows build's tools are windows/setup.sh's.
#
#   setup.sh           installs whatever is missing (as root)
#   setup.sh --check   exits 0 when all is there, else names what is missing
set -eu

wanted="make g++ cmake pkg-config libgtest-dev python3 nlohmann-json3-dev libgnutls28-dev rsyslog rsyslog-relp rsyslog-gnutls openssl"
packages=""
for name in $wanted; do
  dpkg-query -W -f '${Status}\n' "$name" 2>/dev/null | grep -q 'ok installed' ||
    packages="$packages $name"
done

if [ "${1:-}" = "--check" ]; then
  [ -z "$packages" ] && exit 0
  echo "missing:$packages"
  exit 1
fi
[ -z "$packages" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "setup.sh: run as root to install:$packages" >&2
  exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages
