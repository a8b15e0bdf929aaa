# Installs the Debian packages velk needs, when they are missing. Sourced by run.sh, test.sh and bench/run.sh.

VELK_BUILD_PACKAGES=(g++ cmake make pkg-config libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libboost-stacktrace1.81-dev libboost-context1.81-dev libmariadb-dev mariadb-server mariadb-client prometheus-cpp-dev
  libsystemd-dev libsodium-dev libvips-dev libexiv2-dev libavformat-dev libavcodec-dev libswscale-dev libtag1-dev
  libseccomp-dev)
VELK_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libyaml-cpp-dev clang-format libvips-tools)
# The browser test: Debian's Chromium driven by playwright-core (from npm, tests/browser/package-lock.json).
# npm comes with some builds of nodejs (and conflicts with Debian's npm there): installed only when missing.
VELK_BROWSER_PACKAGES=(chromium nodejs)
# Only for `./test.sh --fuzz`: libFuzzer comes with clang's runtime libraries. Clang 14 (Debian's default)
# lacks the builtin that libstdc++ 12 needs for std::source_location.
VELK_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
# Only for the cluster test (tests/cluster/), which runs as root and is skipped without them: several instances
# behind HAProxy over a three-node Galera cluster. Not installed by ./test.sh.
VELK_CLUSTER_PACKAGES=(haproxy galera-4 socat rsync iproute2 curl)

# ensure_packages PACKAGE...: as root installs what is missing; as another user prints the command and fails.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "velk needs these packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}
