#!/bin/sh
# Checks that every program the tests and their scripts call is installed, so that a missing one
# fails here, by name, instead of making tests fail with "not found" or skip in silence. Each line
# of the table is a program and the Debian 12 package it comes from; a program missing from this
# table and called by a test is a fault of this table.
#
#   check_tools.sh
#
# On a fresh Debian 12 the test workflow (`cmake --workflow --preset test`) needs, beyond the
# essential and required packages every installation has, exactly these:
#   cmake ninja-build g++ libgtest-dev libacl1-dev acl attr strace patch zsh fish
set -eu

missing=""
packages=""
while read -r program package; do
    [ -n "$program" ] || continue
    if command -v "$program" >/dev/null 2>&1; then
        continue
    fi
    missing="$missing $program"
    case " $packages " in
    *" $package "*) ;;
    *) packages="$packages $package" ;;
    esac
done <<'EOF'
strace strace
setfacl acl
getfacl acl
setfattr attr
getfattr attr
patch patch
diff diffutils
cmp diffutils
sed sed
setpriv util-linux
unshare util-linux
prlimit util-linux
script bsdutils
mount mount
umount mount
find findutils
xargs findutils
chmod coreutils
chown coreutils
chgrp coreutils
env coreutils
id coreutils
ls coreutils
mktemp coreutils
od coreutils
sort coreutils
tr coreutils
timeout coreutils
touch coreutils
dirname coreutils
awk mawk
gzip gzip
tar tar
cmake cmake
cpack cmake
dpkg dpkg
dpkg-deb dpkg
dpkg-query dpkg
bash bash
zsh zsh
fish fish
EOF

if [ -n "$missing" ]; then
    echo "FAIL: the tests call programs that are not installed:$missing" >&2
    echo "on Debian: apt-get install$packages" >&2
    exit 1
fi
echo "every program the tests call is installed"
