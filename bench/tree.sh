#!/usr/bin/env bash
# Times many-file edits of a real source tree, each against the floor (bench/tree_floor.cpp: the
# least a correct durable tool must do) and against GNU sed -i through xargs:
#   full list      linemorph given the whole list of .c/.h files, dev_err( -> dev_fail( on lines
#                  without #define;
#   grep list      the same edit given only the files rg lists as holding dev_err(;
#   every file     the licence edit that changes nearly every file: 'SPDX-License-Identifier:
#                  GPL-2.0' -> 'SPDX-License-Identifier: GPL-2.0-only' on the whole list;
#   rename         every whole-word dev_err made dev_fail (--all --word against sed's
#                  s/\bdev_err\b/dev_fail/g in the C locale, whose word bytes are linemorph's);
# and one linemorph process per file over the grep list. Checks that linemorph's tree and the
# floor's equal sed's byte for byte and that every file linemorph did not change kept its inode
# and mtime; prints medians of wall and CPU time, the ratios, linemorph's peak memory, and draws
# the medians as a chart (bench/chart.sh).
#
# Usage: bench/tree.sh               (after `cmake --workflow --preset release`)
#   ROUNDS=N     timed rounds (default 5); in each, every command runs once, in turn
#   EDITS=LIST   the edits to time, of "full grep every rename" (the default: all four)
#   PER_FILE=0   leave out the one-process-per-file runs (they need the grep edit)
#   SUBTREE=DIR  edit only this folder of the kernel sources (e.g. drivers/net/ethernet/intel)
#   TREE=DIR     a tree of your own instead of the kernel sources
#   BENCH_DIR    where the work goes (default: a fresh folder under /tmp, removed at the end);
#                the unpacked sources are kept there for the next run
#   CHART_DIR    where tree.svg and its data tree.dat go (default: build/charts)
#   LINEMORPH    the binary to time (default: build/release/linemorph)
#   FLOOR        the floor program (default: bench/tree_floor.cpp compiled with ${CXX:-c++} -O2
#                into the work folder)
#   SETTLE=S     seconds to wait after removing an earlier run's copies (default 420: ext4
#                counts an inode as recently freed for up to 360 s)
# The reference tree is Debian's linux-source-6.1 (installed here with apt-get when missing, as
# root). Each command edits a fresh copy of the tree, made and flushed to disk before it is timed.
# The copy is made of hard links: each tool writes a new file and renames it over the old one,
# never writing into a file, so the original stays as it is. The copies are kept until the end
# (removed then), so no inode is freed while anything is timed: the whole tree's rounds need the
# space of the files every command writes: about 40 GiB for five rounds of all four edits (sed
# rewrites every listed file, 1.1 GiB a round and edit).
# A command that fails is reported with its status and its figures are marked failed; the other
# measurements go on, and the script ends with status 2 after printing everything.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
tool=${LINEMORPH:-$root/build/release/linemorph}
rounds=${ROUNDS:-5}
chart_dir=${CHART_DIR:-$root/build/charts}
search='dev_err('
replacement='dev_fail('
name=dev_err # the rename: every whole-word dev_err becomes dev_fail
new_name=dev_fail
licence='SPDX-License-Identifier: GPL-2.0' # the every-file edit
new_licence='SPDX-License-Identifier: GPL-2.0-only'

for need in rg sed xargs find cmp perl /usr/bin/time; do
    command -v "$need" >/dev/null || { echo "bench: $need is missing (apt-get install ripgrep time)" >&2; exit 1; }
done
[[ -x $tool ]] || { echo "bench: no $tool; run: cmake --workflow --preset release" >&2; exit 1; }

if [[ -n ${BENCH_DIR:-} ]]; then
    work=$BENCH_DIR
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/linemorph-tree.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== machine"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) RAM;" \
    "file system: $(df -T . | awk 'NR == 2 {print $2}'); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load at start (1, 5, 15 min): $(load)"
echo "linemorph: $tool"

floor=${FLOOR:-$work/tree_floor}
if [[ -z ${FLOOR:-} && (! -x $floor || $root/bench/tree_floor.cpp -nt $floor) ]]; then
    "${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -pthread -o "$floor" "$root/bench/tree_floor.cpp" ||
        { echo "bench: cannot compile bench/tree_floor.cpp (set CXX= or FLOOR=)" >&2; exit 1; }
fi
echo "floor: $floor"
echo

if [[ -n ${TREE:-} ]]; then
    source_tree=$(cd "$TREE" && pwd)
else
    tarball=/usr/src/linux-source-6.1.tar.xz
    source_tree=$work/original/linux-source-6.1${SUBTREE:+/$SUBTREE}
    if [[ ! -d $source_tree ]]; then
        if [[ ! -f $tarball ]]; then
            echo "== installing linux-source-6.1"
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-source-6.1 >/dev/null
        fi
        echo "== unpacking $tarball${SUBTREE:+ ($SUBTREE only)}"
        mkdir -p original
        tar -xJf "$tarball" -C original ${SUBTREE:+"linux-source-6.1/$SUBTREE"}
    fi
fi

echo "== lists"
(cd "$source_tree" && find . -name '*.[ch]' -type f -print0 | sort -z) >full.list
(cd "$source_tree" && rg -l0 --no-ignore --hidden --fixed-strings -g '*.[ch]' "$search" . | sort -z) >grep.list || true
count() { tr -cd '\0' <"$1" | wc -c; }
full_files=$(count full.list)
grep_files=$(count grep.list)
printf '  full list: %6d files, %s\n' "$full_files" \
    "$(cd "$source_tree" && xargs -0 cat <"$work/full.list" | wc -c | awk '{printf "%.0f MiB", $1 / 1048576}')"
printf '  grep list: %6d files (rg -l0 %s)\n' "$grep_files" "$search"
echo

# The edits, each given to linemorph, the floor and sed -i: the list; the options; the search,
# replacement and conditions; sed's script.
read -r -a edits <<<"${EDITS:-full grep every rename}"
declare -A title list options args script changed
title[full]="full list"
title[grep]="grep list"
title[every]="every file"
title[rename]="rename"
list[full]=full.list
list[grep]=grep.list
list[every]=full.list
list[rename]=full.list
options[rename]="--all --word"
args[full]="'$search' '$replacement' -#define"
args[grep]=${args[full]}
args[every]="'$licence' '$new_licence'"
args[rename]="'$name' '$new_name'"
script[full]="'/#define/!s/$search/$replacement/'"
script[grep]=${script[full]}
script[every]="'s/${licence//./\\.}/$new_licence/'"
script[rename]="'s/\\b$name\\b/$new_name/g'"

names=()
declare -A label command reference
for edit in "${edits[@]}"; do
    names+=("lm_$edit" "floor_$edit" "sed_$edit")
    label[lm_$edit]="linemorph --files0-from, ${title[$edit]}"
    label[floor_$edit]="floor, ${title[$edit]}"
    label[sed_$edit]="xargs -0 sed -i, ${title[$edit]}"
    command[lm_$edit]="'$tool' --files0-from='$work/${list[$edit]}' ${options[$edit]:-} ${args[$edit]}"
    command[floor_$edit]="'$floor' ${options[$edit]:-} '$work/${list[$edit]}' ${args[$edit]}"
    command[sed_$edit]="xargs -0 sed -i ${script[$edit]} <'$work/${list[$edit]}'"
    reference[lm_$edit]=sed_$edit
    reference[floor_$edit]=sed_$edit
done
# sed's \b is linemorph's word boundary in the C locale, whose word bytes are linemorph's: ASCII
# letters, digits and '_'.
if [[ -n ${command[sed_rename]:-} ]]; then
    command[sed_rename]="LC_ALL=C ${command[sed_rename]}"
fi
if [[ ${PER_FILE:-1} == 1 && " ${edits[*]} " == *" grep "* ]]; then
    names+=(lm_each)
    label[lm_each]="xargs -0 -I{} linemorph (one per file), grep list"
    command[lm_each]="xargs -0 -I{} '$tool' --input={} ${args[grep]} <'$work/grep.list'"
    reference[lm_each]=sed_grep
fi

# The ways of making the prepared files durable, on the grep list, when the bench preset has
# built its helper (cmake --workflow --preset bench): each worker syncing each file, and one sync
# per file system followed by each file's own, against the tool's one sync per file system.
sync_bench=${SYNC_BENCH:-$root/build/bench/bench/list_sync_bench}
if [[ -x $sync_bench ]]; then
    names+=(sync_each sync_fs_each)
    label[sync_each]="  (durability: fsync per file)"
    label[sync_fs_each]="  (durability: syncfs, then fsync each)"
    jobs=$(nproc)
    command[sync_each]="'$sync_bench' each $jobs '$work/grep.list' ${args[grep]}"
    command[sync_fs_each]="'$sync_bench' filesystem-then-each $jobs '$work/grep.list' ${args[grep]}"
    reference[sync_each]=sed_grep
    reference[sync_fs_each]=sed_grep
fi

# Every copy is kept until the end of the run. Removing a copy frees the inodes of the files a
# command wrote, and where ext4 runs without a journal (as on this project's build machine) it
# then skips each recently freed inode when it makes a new file, for up to six minutes, scanning
# past all of them every time: a command timed after a removal ran two to eight times slower,
# whatever the program, which is the benchmark's own doing and no user's.
fresh_copy() { # name round
    cp -al "$source_tree" "copy_${1}_${2}"
    sync
}
if compgen -G 'copy_*' >/dev/null; then
    settle=${SETTLE:-420}
    echo "== removing an earlier run's copies, then waiting ${settle} s for the freed inodes to settle"
    rm -rf copy_*
    sync
    sleep "$settle"
fi
# The first command timed after such a wait ran three to four times slower than the same command
# in the next rounds, CPU-bound, whichever program it was: an untimed run of the floor comes
# first, on a copy kept like the others.
cp -al "$source_tree" copy_warm_up
sync
(cd copy_warm_up && sh -c "${command[floor_${edits[0]}]}" >/dev/null 2>&1) || true

# Wall time and CPU time (user + system, children included: sed and the per-file runs), in ms,
# and the peak resident memory in KiB; a command that fails gets its status in failed[].
# On a shared machine the CPU time is the steadier figure: other work stretches the wall time.
declare -A times cpu rss failed
failures=0
for round in $(seq 1 "$rounds"); do
    line=""
    for name in "${names[@]}"; do
        fresh_copy "$name" "$round"
        status=0
        (cd "copy_${name}_$round" && /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" \
            sh -c "${command[$name]}" 2>"$work/$name.err") || status=$?
        if [[ $status != 0 ]]; then
            if [[ -z ${failed[$name]:-} ]]; then
                failed[$name]="status $status"
                failures=$((failures + 1))
            fi
            line+="$name FAILED (status $status); "
            echo "  $name FAILED with status $status: $(tail -n 3 "$work/$name.err" | tr '\n' ' ')" >&2
            continue
        fi
        read -r wall user system peak < <(tail -n 1 "$work/time.out")
        times[$name]+="$(perl -e 'printf "%d", $ARGV[0] * 1000' "$wall") "
        cpu[$name]+="$(perl -e 'printf "%d", ($ARGV[0] + $ARGV[1]) * 1000' "$user" "$system") "
        rss[$name]+="$peak "
        line+="$name ${wall}s (cpu $(perl -e 'printf "%.2f", $ARGV[0] + $ARGV[1]' "$user" "$system")s); "
    done
    echo "  round $round: $line"
    if [[ $round == 1 ]]; then
        # The checks, on the first round's trees: each tree equals sed's for the same edit.
        for name in "${names[@]}"; do
            ref=${reference[$name]:-}
            [[ -n $ref ]] || continue
            if [[ -n ${failed[$name]:-} || -n ${failed[$ref]:-} ]]; then
                echo "  check skipped: $name against $ref (a command failed)"
            elif ! diff -rq "copy_${name}_1" "copy_${ref}_1" >/dev/null; then
                echo "  MISMATCH: the trees of $name and $ref differ" >&2
                exit 1
            fi
        done
        # Which files each edit changed, from the floor's tree, which replaces only those; and
        # every file linemorph left unchanged kept its inode and mtime.
        for edit in "${edits[@]}"; do
            for name in "floor_$edit" "lm_$edit"; do
                [[ -z ${failed[$name]:-} ]] || continue
                result=$(perl -e '
                    my ($orig, $copy, $list) = @ARGV;
                    local $/ = "\0";
                    open my $in, "<", $list or die;
                    my ($same, $kept, $changed) = (0, 0, 0);
                    while (my $p = <$in>) {
                        chomp $p;
                        my @o = lstat "$orig/$p"; my @c = lstat "$copy/$p";
                        if ($o[1] == $c[1]) { $same++; $kept++ if $o[9] == $c[9]; next; }
                        $changed++;
                    }
                    print "$changed $same $kept\n";
                ' "$source_tree" "copy_${name}_1" "${list[$edit]}")
                read -r n_changed n_same n_kept <<<"$result"
                if [[ $name == floor_* ]]; then
                    changed[$edit]=$n_changed
                fi
                if [[ $name == lm_* && $n_same != "$n_kept" ]]; then
                    echo "  $name: an unchanged file lost its mtime" >&2
                    exit 1
                fi
            done
        done
        echo "  checks: every tree compared equals sed's byte for byte;" \
            "unchanged files kept inode and mtime under linemorph"
    fi
done
rm -rf copy_*

median() { # name [cpu|rss] -> seconds (KiB for rss), or "failed"
    if [[ -n ${failed[$1]:-} ]]; then
        echo failed
        return
    fi
    local values=${times[$1]:-} scale=1000
    case ${2:-} in
        cpu) values=${cpu[$1]:-} ;;
        rss) values=${rss[$1]:-} scale=1 ;;
    esac
    echo "$values" | tr ' ' '\n' | grep . | sort -n |
        awk -v scale="$scale" '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf (scale == 1 ? "%d" : "%.3f"), m / scale}'
}
seconds() { # figure -> "1.234 s", or the failure
    if [[ $1 == failed ]]; then echo failed; else echo "$1 s"; fi
}

echo
echo "== medians of $rounds rounds: wall time, and CPU time (user + system)"
for name in "${names[@]}"; do
    printf '  %-52s %10s   cpu %10s' "${label[$name]}" "$(seconds "$(median "$name")")" "$(seconds "$(median "$name" cpu)")"
    if [[ -n ${failed[$name]:-} ]]; then
        printf '   (%s)' "${failed[$name]}"
    fi
    echo
done

echo
echo "== linemorph against the floor and sed -i (medians of $rounds rounds)"
for kind in wall cpu; do
    echo "  $kind time:"
    printf '    %-12s %6s %8s %10s %10s %10s %12s %12s\n' list files changed linemorph floor "sed -i" "lm / floor" "sed -i / lm"
    for edit in "${edits[@]}"; do
        files=$full_files
        if [[ $edit == grep ]]; then files=$grep_files; fi
        lm=$(median "lm_$edit" $kind)
        fl=$(median "floor_$edit" $kind)
        sd=$(median "sed_$edit" $kind)
        printf '    %-12s %6d %8s %10s %10s %10s %12s %12s\n' "${title[$edit]}" "$files" "${changed[$edit]:-?}" \
            "$lm" "$fl" "$sd" "$(ratio "$lm" "$fl")" "$(ratio "$sd" "$lm" 1)"
    done
done
echo "    (seconds; lm / floor: how many times the floor's time linemorph takes; sed -i / lm: how many times faster linemorph is)"
for kind in wall cpu; do
    echo "  $kind time: per-file runs / one list run (grep list): $(ratio "$(median lm_each $kind)" "$(median lm_grep $kind)" 1)"
done
if [[ -x $sync_bench ]]; then
    echo "  grep list, wall time: fsync per file / syncfs: $(ratio "$(median sync_each)" "$(median lm_grep)");" \
        "syncfs then fsync each / syncfs: $(ratio "$(median sync_fs_each)" "$(median lm_grep)")"
fi

echo
# What linemorph takes for a list of one path, so that the bytes per listed path count only what
# the list adds: the program, its libraries, its buffers.
mkdir -p baseline
first=$(head -z -n 1 full.list | tr -d '\0')
cp "$source_tree/$first" baseline/file
printf 'file\0' >baseline/one.list
(cd baseline && /usr/bin/time -f '%M' -o "$work/time.out" "$tool" --files0-from=one.list \
    'a text that occurs in no file 0d3c' x) || true
base=$(tail -n 1 time.out)
echo "== linemorph's peak memory (maximum resident set, median of $rounds rounds; $base KiB for a list of one path)"
for edit in "${edits[@]}"; do
    files=$full_files
    if [[ $edit == grep ]]; then files=$grep_files; fi
    peak=$(median "lm_$edit" rss)
    if [[ $peak == failed ]]; then
        printf '  %-12s failed (%s)\n' "${title[$edit]}" "${failed[lm_$edit]}"
    else
        printf '  %-12s %8d KiB for %6d listed paths: %s bytes per listed path (%s above a list of one)\n' \
            "${title[$edit]}" "$peak" "$files" \
            "$(perl -e 'printf "%.0f", $ARGV[0] * 1024 / ($ARGV[1] || 1)' "$peak" "$files")" \
            "$(perl -e 'printf "%.0f", ($ARGV[0] - $ARGV[1]) * 1024 / ($ARGV[2] || 1)' "$peak" "$base" "$files")"
    fi
done
echo
echo "load at end (1, 5, 15 min): $(load)"

# The chart: the medians of wall time by list.
mkdir -p "$chart_dir"
{
    printf 'list\tlinemorph\tfloor\txargs sed -i\n'
    for edit in "${edits[@]}"; do
        files=$full_files
        if [[ $edit == grep ]]; then files=$grep_files; fi
        printf '%s (%s of %s)\t%s\t%s\t%s\n' "${title[$edit]}" "${changed[$edit]:-?}" "$files" \
            "$(median "lm_$edit")" "$(median "floor_$edit")" "$(median "sed_$edit")"
    done
} >"$chart_dir/tree.dat"
tree_name=${TREE:+$(basename "$source_tree")}
"$root/bench/chart.sh" "$chart_dir/tree.dat" "$chart_dir/tree.svg" \
    "${tree_name:-linux-source-6.1${SUBTREE:+/$SUBTREE}}: wall time by list (files changed of listed), median of $rounds rounds"

if [[ $failures -gt 0 ]]; then
    echo
    for name in "${!failed[@]}"; do
        echo "bench: $name failed (${failed[$name]}); see its figures above" >&2
    done
    exit 2
fi
