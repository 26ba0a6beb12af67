#!/usr/bin/env bash
# Times the journal's own steps in a list edit of many small files, against the whole run: the
# journal's creation, its write and flush, its folder's flush, the commit mark's write and flush,
# and its removal, as strace -T times each of those calls; and, beside them, the file systems'
# flush of the new files and of the renames (syncfs) and the removal of the old files the commit
# kept by name. Every file of the tree changes. The whole run is timed without strace, on a fresh
# tree each round; the journal's calls are timed in a second run of each round, under strace
# (traced runs are slower, but a flush's own time is the disk's). Prints medians over the rounds.
#
# Usage: bench/journal.sh          (after `cmake --workflow --preset release`)
#   FILES=N      files in the tree (default 3000), in FOLDERS folders (default 30)
#   ROUNDS=N     rounds (default 7)
#   BENCH_DIR    the work folder, on the disk to measure (default: a fresh folder under /var/tmp,
#                removed at the end; a tmpfs has no flushes to measure)
#   LINEMORPH    the binary to time (default: build/release/linemorph)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=${LINEMORPH:-$root/build/release/linemorph}
files=${FILES:-3000}
folders=${FOLDERS:-30}
rounds=${ROUNDS:-7}

for need in strace perl; do
    command -v "$need" >/dev/null || { echo "bench: $need is missing (apt-get install $need)" >&2; exit 1; }
done
[[ -x $tool ]] || { echo "bench: no $tool; run: cmake --workflow --preset release" >&2; exit 1; }
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

if [[ -n ${BENCH_DIR:-} ]]; then
    work=$BENCH_DIR
    mkdir -p "$work"
else
    work=$(mktemp -d /var/tmp/linemorph-journal.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd -P)
tree=$work/tree
list=$work/list

# A fresh tree of small files, each holding OLD once, flushed to disk; its list, NUL-separated.
make_tree() {
    rm -rf "$tree"
    perl -e '
        my ($tree, $files, $folders, $list) = @ARGV;
        mkdir $tree or die "$tree: $!";
        open my $names, ">", $list or die "$list: $!";
        for my $d (0 .. $folders - 1) { mkdir "$tree/d$d" or die "$tree/d$d: $!"; }
        for my $i (0 .. $files - 1) {
            my $path = "d" . ($i % $folders) . "/f$i.c";
            open my $out, ">", "$tree/$path" or die "$path: $!";
            print $out "/* file $i */\n#include <stdio.h>\nint OLD_$i(void) { return $i; }\n";
            close $out or die "$path: $!";
            print $names "$path\0";
        }
        close $names or die "$list: $!";
    ' "$tree" "$files" "$folders" "$list"
    sync
}

# Runs a command; prints its wall time in milliseconds, or fails as it failed.
timed_ms() {
    perl -MTime::HiRes=time -e '
        my $start = time;
        system(@ARGV) == 0 or exit 2;
        printf "%.3f\n", (time - $start) * 1000;
    ' "$@"
}

# Sums the times strace -T gave the calls of a traced run, by step: prints
# "journal_open journal_write journal_flush folder_flush mark_write mark_flush journal_unlink
# syncfs old_unlink" in milliseconds.
journal_steps() {
    perl -e '
        my $folder = pop @ARGV;
        my $journal = pop @ARGV;
        my $at = qr/AT_FDCWD(?:<[^>]*>)?, /;
        my %ms = map { $_ => 0 } qw(open write flush folder mark_write mark_flush unlink syncfs old);
        my $flushes = 0;
        my $writes = 0;
        my $folder_fd;
        while (my $line = <>) {
            next unless $line =~ /<([0-9.]+)>\s*$/;
            my $ms = $1 * 1000;
            if ($line =~ /^openat\($at"\Q$journal\E"/) {
                $ms{open} += $ms;
            } elsif ($line =~ /^openat\($at"\Q$folder\E"/) {
                $ms{folder} += $ms;   # opened to be flushed
            } elsif ($line =~ /^(?:write|writev|pwrite64)\(\d+<\Q$journal\E>/) {
                $ms{$writes++ == 0 ? "write" : "mark_write"} += $ms;
            } elsif ($line =~ /^f(?:data)?sync\(\d+<\Q$journal\E>/) {
                $ms{$flushes++ == 0 ? "flush" : "mark_flush"} += $ms;
            } elsif ($line =~ /^f(?:data)?sync\(\d+<\Q$folder\E>/) {
                $ms{folder} += $ms;
            } elsif ($line =~ /^unlink(?:at)?\((?:$at)?"\Q$journal\E"/) {
                $ms{unlink} += $ms;
            } elsif ($line =~ /^syncfs\(/) {
                $ms{syncfs} += $ms;
            } elsif ($line =~ /^unlink(?:at)?\((?:$at)?"[^"]*\.tmp(?:\.old)?"/) {
                $ms{old} += $ms;
            }
        }
        printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n",
            @ms{qw(open write flush folder mark_write mark_flush unlink syncfs old)};
    ' "$@" "$tree/.linemorph-journal" "$tree"
}

# Prints the median of the numbers given.
median() {
    printf '%s\n' "$@" | sort -g | perl -e '
        my @v = <STDIN>; chomp @v;
        my $n = @v;
        printf "%.1f", $n % 2 ? $v[$n / 2] : ($v[$n / 2 - 1] + $v[$n / 2]) / 2;
    '
}

declare -a whole=() traced=() open=() write=() flush=() folder=() mark_write=() mark_flush=()
declare -a unlink=() syncfs=() old=() journal=() flushes=()
echo "linemorph: $tool"
echo "tree: $files files in $folders folders under $work (every file changes), $rounds rounds"
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; ++round)); do
    make_tree
    whole+=("$(cd "$tree" && timed_ms "$tool" --files0-from="$list" OLD NEW)")
    make_tree
    rm -f "$work"/trace.*
    traced+=("$(cd "$tree" && timed_ms strace -ff -qq -T -y -o "$work/trace" \
        -e trace=openat,write,writev,pwrite64,fsync,fdatasync,syncfs,ftruncate,unlink,unlinkat \
        "$tool" --files0-from="$list" OLD NEW)")
    grep -q 'NEW_0(void)' "$tree/d0/f0.c" || { echo "bench: the run did not edit the tree" >&2; exit 2; }
    [[ ! -e $tree/.linemorph-journal ]] || { echo "bench: the journal was left" >&2; exit 2; }
    read -r o w f d mw mf u s r < <(journal_steps "$work"/trace.*)
    open+=("$o") write+=("$w") flush+=("$f") folder+=("$d") mark_write+=("$mw")
    mark_flush+=("$mf") unlink+=("$u") syncfs+=("$s") old+=("$r")
    journal+=("$(perl -e "printf '%.3f', $o + $w + $f + $d + $mw + $mf + $u")")
    flushes+=("$(perl -e "printf '%.3f', $f + $d + $mf")")
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf 'median over %d rounds, in ms\n' "$rounds"
printf '  %-52s %9s\n' "whole run, untraced" "$(median "${whole[@]}")"
printf '  %-52s %9s\n' "whole run, under strace" "$(median "${traced[@]}")"
printf '  %-52s %9s\n' "journal: the look for one, and its creation (open)" "$(median "${open[@]}")"
printf '  %-52s %9s\n' "journal: write of its entries" "$(median "${write[@]}")"
printf '  %-52s %9s\n' "journal: flush 1, the journal (fsync)" "$(median "${flush[@]}")"
printf '  %-52s %9s\n' "journal: its folder's flush (open, fsync)" "$(median "${folder[@]}")"
printf '  %-52s %9s\n' "journal: write of the commit mark" "$(median "${mark_write[@]}")"
printf '  %-52s %9s\n' "journal: flush 2, the mark (fsync)" "$(median "${mark_flush[@]}")"
printf '  %-52s %9s\n' "journal: removal" "$(median "${unlink[@]}")"
printf '  %-52s %9s\n' "journal: all its steps" "$(median "${journal[@]}")"
printf '  %-52s %9s\n' "journal: its flushes (file, folder, mark)" "$(median "${flushes[@]}")"
printf '  %-52s %9s\n' "beside it: the file systems' flushes (syncfs)" "$(median "${syncfs[@]}")"
printf '  %-52s %9s\n' "beside it: removing the kept old files" "$(median "${old[@]}")"
wm=$(median "${whole[@]}")
jm=$(median "${journal[@]}")
echo
perl -e 'printf "the journal takes %.1f%% of the untraced run (medians)\n", 100 * $ARGV[1] / $ARGV[0]' "$wm" "$jm"
