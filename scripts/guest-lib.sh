# shellcheck shell=bash
# Sourced by scripts/kernel-run and scripts/lava-emulated: the guest's
# kernel, its modules, busybox and vorlith, fetched and built once into a
# cache shared by runs. Expects root, cache and vorlith to be set, and a
# fail function that reports and exits.

# --- the guest's kernel, headers and busybox ---------------------------------

apt_download() {
  (cd "$1" && shift && apt-get download -qq -o APT::Sandbox::User=root "$@") ||
    fail "apt-get download $* failed"
}

# The kernel a metapackage names today: sets version and abi. The ABI
# number rolls with every security update, so it is never written down.
resolve_kernel() {   # METAPACKAGE
  local meta
  meta=$(apt-cache show --no-all-versions "$1" 2>/dev/null) ||
    fail "no $1 in the package lists (apt-get update; arm64 ones need dpkg --add-architecture arm64)"
  version=$(sed -n 's/^Version: //p' <<<"$meta")
  abi=$(sed -n 's/^Depends: linux-image-\([^ ]*\) .*/\1/p' <<<"$meta")
  [[ -n $abi ]] || fail "cannot read the kernel ABI from $1"
}

# The cache is prepared by one run at a time; several may share it.
lock_cache() {
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
}

unlock_cache() {
  flock -u 9
  exec 9>&-
}

fetch_guest() {
  local version abi
  resolve_kernel linux-image-arm64:arm64
  if [[ -f $cache/guest/stamp && $(cat "$cache/guest/stamp") == "$abi $version" ]]; then
    return
  fi
  # kbuild's host programs must be the headers' own version.
  if [[ $(dpkg-query -W -f='${Version}' linux-kbuild-6.1 2>/dev/null || true) != "$version" ]]; then
    [[ $(id -u) -eq 0 ]] || fail "needs linux-kbuild-6.1 version $version: apt-get install linux-kbuild-6.1=$version"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "linux-kbuild-6.1=$version" >/dev/null || fail "cannot install linux-kbuild-6.1=$version"
  fi
  rm -rf "$cache/guest"
  mkdir -p "$cache/guest/debs" "$cache/guest/root"
  apt_download "$cache/guest/debs" "linux-image-$abi-unsigned:arm64" "linux-headers-$abi:arm64" \
    "linux-headers-${abi%-arm64}-common" busybox-static:arm64
  for deb in "$cache"/guest/debs/*.deb; do dpkg-deb -x "$deb" "$cache/guest/root"; done
  # The headers include their common half by an absolute path and reach
  # kbuild through relative links: point both at this tree and the host.
  local headers=$cache/guest/root/usr/src/linux-headers-$abi
  sed -i "s|^include /usr/src/|include $cache/guest/root/usr/src/|" "$headers/Makefile"
  ln -sfn /usr/lib/linux-kbuild-6.1 "$cache/guest/root/usr/lib/linux-kbuild-6.1"
  echo "$abi $version" >"$cache/guest/stamp"
}

# Rebuilt only when the source changed (its time stamp is kept); a build
# that failed or warned leaves no module behind, so it is built again.
build_module() {
  local abi=$1
  mkdir -p "$cache/module"
  cp -p "$root"/driver/vorlith_simboard.c "$root"/driver/Makefile "$cache/module/"
  if ! make -s -C "$cache/guest/root/usr/src/linux-headers-$abi" M="$cache/module" \
      ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- W=1 modules >"$cache/module/build.log" 2>&1; then
    cat "$cache/module/build.log" >&2
    rm -f "$cache/module/vorlith_simboard.ko"
    fail "the module did not build"
  fi
  if grep -q 'warning:' "$cache/module/build.log"; then
    cat "$cache/module/build.log" >&2
    rm -f "$cache/module/vorlith_simboard.ko"
    fail "the module built with warnings"
  fi
}

build_vorlith() {
  if [[ -z ${VORLITH_BINARY:-} ]]; then
    (cd "$root" && cmake --preset aarch64-static >/dev/null &&
      cmake --build --preset aarch64-static >/dev/null) || fail "vorlith did not build"
  fi
  [[ -x $vorlith ]] || fail "no vorlith binary at $vorlith"
}

# The guest's root file system without its /init: busybox, vorlith on the
# PATH, and in /lib/modules the userspace governor, the simulated board and
# the modules named (file names under the kernel's module tree).
lay_guest_root() {   # DIR ABI [MODULE...]
  local dir=$1 abi=$2 mods=$cache/guest/root/lib/modules/$2/kernel
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,dev,proc,sys,tmp,lib/modules}
  cp "$cache/guest/root/bin/busybox" "$dir/bin/"
  cp "$vorlith" "$dir/bin/vorlith"
  cp "$mods/drivers/devfreq/governor_userspace.ko" "$cache/module/vorlith_simboard.ko" \
     "$dir/lib/modules/"
  for m in "$@"; do cp "$mods/$m" "$dir/lib/modules/"; done
}

# Prepares the cache and takes this run's copy of the kernel into WORK,
# under the cache's lock (unlock_cache when the run has taken what it
# needs). Sets abi.
prepare_guest() {   # WORK
  lock_cache
  fetch_guest
  abi=$(cut -d' ' -f1 "$cache/guest/stamp")
  build_module "$abi"
  build_vorlith
  cp "$cache/guest/root/boot/vmlinuz-$abi" "$1/vmlinuz"
}
