#!/usr/bin/env bash
# Builds, once, the virtual machine that the kernel-client tests boot: a
# Debian 12 root made with debootstrap, its kernel and initramfs beside it,
# and a raw ext4 image of it. The machine is kept in CACHE/KEY, where KEY
# is a hash of the package list, the init it bakes in and the layout's
# number, so that a changed list or init builds a new one; older ones are
# removed. A change to how the root is made raises layout. Prints the
# machine's folder. Needs root, debootstrap and mkfs.ext4.
#
# The mirror is the one apt uses on this machine, read from its sources.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: image.sh CACHE_FOLDER}"

packages=(linux-image-amd64 initramfs-tools kmod udev procps iproute2 python3 strace
  nfs-kernel-server nfs-common rpcbind nfs4-acl-tools samba cifs-utils acl
  dmsetup e2fsprogs xfsprogs btrfs-progs f2fs-tools dosfstools exfatprogs nfs-ganesha nfs-ganesha-vfs)

layout=1
key="$( (echo "$layout ${packages[*]}"; cat "$here/init") | sha256sum | cut -c1-16)"
machine="$cache/$key"
mkdir -p "$cache"
# Tests started together wait here for the one that builds.
exec 9>"$cache/.building"
flock 9
if [[ -f "$machine/root.img" ]]; then
  echo "$machine"
  exit 0
fi

mirror() {
  local uri
  uri="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    tr ' ' '\n' | grep -v -- '-security' | head -n 1)"
  if [[ -z "$uri" ]]; then
    uri="$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list 2>/dev/null)"
  fi
  [[ -n "$uri" ]] || { echo "image.sh: no Debian mirror in apt's sources" >&2; return 1; }
  echo "$uri"
}

work="$(mktemp -d "$cache/building.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bookworm "$root" "$(mirror)" >&2

echo pairhunt-vm > "$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 pairhunt-vm\n' > "$root/etc/hosts"
install -m 0755 "$here/init" "$root/sbin/pairhunt-init"
# The services start from the tests, not at boot; apt's lists are not needed.
rm -rf "$root/var/cache/apt/archives/"*.deb "$root/var/lib/apt/lists/"*

mkdir -p "$work/machine"
cp "$(readlink -f "$root/vmlinuz")" "$work/machine/vmlinuz"
cp "$(readlink -f "$root/initrd.img")" "$work/machine/initrd.img"
size_mib=$(($(du -sm "$root" | cut -f1) + 768))
mkfs.ext4 -q -L pairhunt-vm -d "$root" "$work/machine/root.img" "${size_mib}M"

find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$(basename "$work")" -exec rm -rf {} +
mv "$work/machine" "$machine"
echo "$machine"
