# Sets up the toolchain and runs commands in it. Sourced by ./dev, which defines $checkout.
#
# The toolchain is a Debian 13 root and the dependencies built with it. Each stage lives in the
# cache under a hash of its recipe, so checkouts share it and a changed recipe makes a new one.
# Inside the root the checkout is always /pelmar and the dependencies are under /opt, which lets
# ccache serve every checkout.
# shellcheck shell=bash disable=SC2154

recipes=$checkout/third_party
cache=${XDG_CACHE_HOME:-$HOME/.cache}/pelmar

die() {
  echo "dev: $*" >&2
  exit 1
}

recipe_hash() {
  (cd "$recipes" && find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0 cat) |
    sha256sum | cut -c1-12
}

root=$cache/root-$(recipe_hash packages.txt)
sources=$cache/sources-$(recipe_hash sources.sh)
webrtc=$cache/webrtc-$(recipe_hash sources.sh mingw.cmake webrtc)
libraries=$cache/libraries-$(recipe_hash sources.sh mingw.cmake libraries)

as_root() {
  if ((EUID == 0)); then
    "$@"
  else
    hash sudo 2>/dev/null || die "The first set-up needs root, and sudo is not installed."
    sudo "$@"
  fi
}

# Runs a command in the root. The caller is root there, so that the rig can make namespaces.
enter() {
  local options=() entry
  ((EUID == 0)) || options+=(--unshare-user --uid 0 --gid 0 --cap-add ALL)
  for entry in "$root"/*; do
    case ${entry##*/} in
      dev | proc | sys | tmp | run | opt | root) ;;
      *) if [[ -L $entry ]]; then
        options+=(--symlink "$(readlink "$entry")" "/${entry##*/}")
      else
        options+=(--ro-bind "$entry" "/${entry##*/}")
      fi ;;
    esac
  done
  mkdir -p "$sources" "$webrtc" "$libraries" "$cache"/{ccache,rig,tidy,tmp}
  bwrap "${options[@]}" --dev /dev --proc /proc --ro-bind /sys /sys \
    --tmpfs /dev/shm --tmpfs /run --tmpfs /root --bind "$cache/tmp" /tmp \
    --ro-bind-try /tmp/.X11-unix /run/host-x11 \
    --ro-bind /etc/resolv.conf /etc/resolv.conf --ro-bind /etc/hosts /etc/hosts \
    --bind "$sources" /opt/sources --bind "$webrtc" /opt/webrtc \
    --bind "$libraries" /opt/libraries --bind "$cache/ccache" /opt/ccache \
    --bind "$cache/rig" /opt/rig --bind "$cache/tidy" /opt/tidy --bind "$checkout" /pelmar --chdir /pelmar \
    --setenv PATH /usr/bin:/usr/sbin --setenv HOME /root --setenv LANG C.UTF-8 \
    --unsetenv LC_ALL --unsetenv TMPDIR --unsetenv PYTHONPATH \
    --setenv PYTHONPYCACHEPREFIX /pelmar/build/pycache \
    --setenv CCACHE_DIR /opt/ccache --setenv CCACHE_MAXSIZE 12G \
    --setenv CCACHE_SLOPPINESS pch_defines,time_macros,include_file_mtime,include_file_ctime \
    --die-with-parent "$@"
}

install_host_tools() {
  hash mmdebstrap bwrap flock 2>/dev/null && return
  hash apt-get 2>/dev/null || die "Install mmdebstrap and bubblewrap, then run this again."
  as_root apt-get update
  as_root apt-get install -y --no-install-recommends mmdebstrap bubblewrap debian-archive-keyring
}

make_root() {
  local packages
  packages=$(grep -v '^#' "$recipes/packages.txt" | xargs)
  as_root rm -rf --one-file-system "$root"
  as_root mmdebstrap --variant=apt --include="$packages" \
    --aptopt='Acquire::Check-Valid-Until "false"' trixie "$root"
  as_root touch "$root/etc/hosts" "$root/etc/resolv.conf"
  ((EUID == 0)) || as_root chown -R "$EUID" "$root"
}

fetch_sources() {
  # shellcheck source=third_party/sources.sh
  source "$recipes/sources.sh"
  local mirror downloads=$sources/downloads
  mirror=$(awk '$3 == "trixie" { print $2; exit }' "$root/etc/apt/sources.list")
  mkdir -p "$downloads"/lists/partial "$sources"/{third_party/opus/src,miniupnpc}
  printf 'deb-src %s %s main\n' "$mirror" bookworm "$mirror" trixie >"$downloads/sources.list"

  local inside=/opt/sources/downloads
  local apt=(env --chdir "$inside" apt-get -o APT::Sandbox::User=root -o Dir::Cache="$inside"
    -o Dir::State::Lists="$inside/lists" -o Dir::Etc::SourceList="$inside/sources.list")
  enter "${apt[@]}" update
  enter "${apt[@]}" source --download-only --tar-only "${chromium[0]}" "${opus[0]}" "${miniupnpc[0]}"
  printf '%s  %s\n' "${chromium[2]}" "${chromium[1]}" "${opus[2]}" "${opus[1]}" \
    "${miniupnpc[2]}" "${miniupnpc[1]}" | (cd "$downloads" && sha256sum --check) ||
    die "A source archive does not have its pinned SHA-256."

  local unpack=(tar -x --no-same-owner --strip-components=1)
  enter xz -T0 -dc "$inside/${chromium[1]}" |
    "${unpack[@]}" -C "$sources" --wildcards --no-wildcards-match-slash \
      \*/third_party/{webrtc,boringssl,abseil-cpp,libyuv,libsrtp,libvpx,crc32c}
  "${unpack[@]}" -f "$downloads/${opus[1]}" -C "$sources/third_party/opus/src"
  "${unpack[@]}" -f "$downloads/${miniupnpc[1]}" -C "$sources/miniupnpc"
  rm -r "$downloads"
}

# Builds third_party/$1 into /opt/$1. The recipe is copied along because its headers are part of
# the result.
build_dependency() {
  enter cp -r "third_party/$1/." "/opt/$1/recipe"
  enter cmake -G Ninja -S "/opt/$1/recipe" -B "/opt/$1/build" -DCMAKE_BUILD_TYPE=Release \
    --toolchain /pelmar/third_party/mingw.cmake -DSOURCE_ROOT=/opt/sources \
    -DCMAKE_{C,CXX}_COMPILER_LAUNCHER=ccache
  enter cmake --build "/opt/$1/build" ${PELMAR_JOBS:+--parallel "$PELMAR_JOBS"}
}

check_namespaces() {
  enter unshare --net true 2>/dev/null ||
    die "This machine does not let you create user namespaces; allow them or run ./dev as root."
}

# stage FOLDER TITLE COMMAND...: runs the command unless it has finished before. A second checkout
# waits for the first; an interrupted stage runs again.
stage() {
  local folder=$1 title=$2
  shift 2
  [[ -e $folder.done ]] && return
  mkdir -p "$cache"
  (
    flock 9
    [[ -e $folder.done ]] && exit
    echo "== $title" >&2
    "$@" >&2
    touch "$folder.done"
  ) 9>"$folder.lock"
}

set_up_toolchain() {
  [[ $(uname -sm) == "Linux x86_64" ]] || die "The toolchain needs Linux on x86-64."
  install_host_tools
  stage "$root" "Installing the compilers and Wine (a few minutes, once)" make_root
  check_namespaces
  stage "$sources" "Fetching the sources of the dependencies" fetch_sources
  stage "$libraries" "Building miniupnpc and GoogleTest" build_dependency libraries
  stage "$webrtc" "Building libwebrtc (about ten minutes, once)" build_dependency webrtc
}
