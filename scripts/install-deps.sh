#!/usr/bin/env bash
# Installs every Debian 12 package needed to build and test the stack (run as root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git xz-utils
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev libjpeg62-turbo-dev libfreetype-dev liblzma-dev libtiff-dev
  libpng-dev zlib1g-dev librapidxml-dev libusb-1.0-0-dev libcurl4-openssl-dev
  libssl-dev libzint-dev fonts-dejavu-core fonts-ocr-a fonts-ocr-b lld
  libtiff-tools libjpeg-turbo-progs libfontconfig-dev xvfb xauth
  tesseract-ocr libtesseract-dev libzbar-dev libzxing-dev
  qt6-image-formats-plugins clang-14 libfuzzer-14-dev xsltproc libxml2-utils sockperf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
