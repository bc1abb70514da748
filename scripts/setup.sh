#!/usr/bin/env bash
# Installs everything Morvek needs to build and test on Debian 12: the libraries, the
# build tools and the archivers the interoperability tests compare against.
# Idempotent and non-interactive; run as root.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  zlib1g-dev libdeflate-dev liblzma-dev libbz2-dev libzstd-dev libssl-dev
  libunrar-dev libunrar-headers nlohmann-json3-dev libbrotli-dev
  libwebkit2gtk-4.1-dev libcpp-httplib-dev googletest libgtest-dev libgmock-dev
  # the window's end-to-end tests run under a virtual display; the page's tests drive
  # Chromium through node's test runner, and drag files in with xdotool
  xvfb xauth chromium xdotool
  # the test host is checked with curl; the benchmark scripts time with bc and build their
  # corpus from these packages' files with openssl's keystream
  curl bc openssl nodejs
  # the tests check that numbers ignore a locale that writes decimal commas
  locales
  # the fuzz preset: clang 14 with its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # peers for interoperability tests
  7zip zip unzip libarchive-tools pigz pixz pbzip2 lbzip2 zstd xz-utils bzip2 gzip tar python3
)

# The UnRAR library lives in Debian's non-free component. Enable it with a sources file of
# our own that reuses the mirror this machine already uses for Debian.
NONFREE=/etc/apt/sources.list.d/morvek-non-free.sources

find_debian_mirror() {
  local f
  # deb822 files: the URIs line of a stanza whose Suites name the release itself.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$NONFREE" ] || continue
    awk -v codename="$1" '
      function flush() { if (uri != "" && suites ~ ("(^| )" codename "( |$)")) { print uri; found = 1; exit } uri = ""; suites = "" }
      /^[ \t]*$/ { flush(); next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { $1 = ""; suites = $0; sub(/^ +/, "", suites) }
      END { if (!found) flush() }
    ' "$f"
  done | head -n 1
  # one-line style
  if [ -f /etc/apt/sources.list ]; then
    awk -v codename="$1" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == codename) { print $i; exit } }' /etc/apt/sources.list
  fi
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if [ ! -f "$NONFREE" ]; then
  mirror=$(find_debian_mirror "$codename" | head -n 1)
  if [ -z "$mirror" ]; then
    echo "setup.sh: no Debian mirror for $codename found in the apt sources" >&2
    exit 1
  fi
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $codename $codename-updates"
    echo "Components: non-free"
    [ -f "$keyring" ] && echo "Signed-By: $keyring"
  } > "$NONFREE.tmp"
  mv "$NONFREE.tmp" "$NONFREE"
  echo "setup.sh: enabled non-free from $mirror"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup.sh: every package is installed"
fi

# A locale with a decimal comma, for the tests that check that numbers are written the same
# under any locale. Generated once; locale-gen rebuilds only what /etc/locale.gen enables.
TEST_LOCALE="es_ES.UTF-8"
if ! locale -a 2>/dev/null | grep -qix 'es_ES\.utf-\?8'; then
  if grep -q "^# *$TEST_LOCALE UTF-8" /etc/locale.gen; then
    sed -i "s/^# *$TEST_LOCALE UTF-8/$TEST_LOCALE UTF-8/" /etc/locale.gen
  elif ! grep -q "^$TEST_LOCALE UTF-8" /etc/locale.gen; then
    echo "$TEST_LOCALE UTF-8" >> /etc/locale.gen
  fi
  locale-gen
  echo "setup.sh: generated the locale $TEST_LOCALE"
fi

# npm comes with some Node packages (NodeSource's) and apart with Debian's.
if ! command -v npm > /dev/null; then
  apt-get install -y -q --no-install-recommends npm
fi

# The browser tests' npm packages, exactly as package-lock.json pins them; reinstalled only
# when what is installed differs from the pin.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
pinned=$(node -p "require('$browser_tests/package.json').devDependencies['playwright-core']")
installed=$(node -p "try { require('$browser_tests/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$pinned" != "$installed" ]; then
  echo "setup.sh: installing the browser tests' npm packages"
  (cd "$browser_tests" && npm ci --no-audit --no-fund)
else
  echo "setup.sh: the browser tests' npm packages are installed"
fi
