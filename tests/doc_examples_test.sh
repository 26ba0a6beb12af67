#!/bin/sh
# Runs the examples of the README and of the manual page as they are written, each block in a
# scratch folder of its own with the built linemorph first on PATH, and compares what they print
# with what the documents show. A document's example can then never drift from the tool.
#
#   doc_examples_test.sh LINEMORPH README MANUAL
#
# An example block is a transcript: a line that begins with "$ " is a command, one that begins
# with "> " goes on with the command before it (as the shell's second prompt shows it), and every
# other line is what the commands print, standard output and standard error together. The block
# passes when running its commands, one after another in one bash, prints the block back.
#
# README: every fenced block marked ```console is an example block; a block marked otherwise must
# hold no "$ " prompt, so that no example escapes the test by its marking.
# Manual page: a .Bd -literal block after the comment line `.\" doctest: run` is an example
# block, and one after `.\" doctest: file NAME` is the content of NAME, which every example
# block of the page starts with. In EXAMPLES every literal block (and no .Dl line) must carry one
# of these marks, or `.\" doctest: skip` saying why it does not run. The page's escapes \e, \- and
# \& are read as the reader sees them; any other escape in a marked block is an error.
set -eu
tool=$1
readme=$2
manual=$3

for program in bash git patch; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "FAIL: the examples need $program, which is not installed" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/linemorph-doc-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/blocks" "$work/files"
ln -s "$tool" "$work/bin/linemorph"

# Splits a README into its example blocks: blocks/readme-LINE (LINE: where the block starts).
extract_readme() {
    awk -v out="$work/blocks" '
        function fail(message) { print FILENAME ":" NR ": " message > "/dev/stderr"; bad = 1 }
        !inside && /^```/ {
            inside = 1; start = NR + 1
            run = ($0 == "```console")
            if (run) { file = out "/readme-" start; printf "" > file }
            next
        }
        inside && /^```[ \t]*$/ { inside = 0; if (run) close(file); next }
        inside && run { print > file; next }
        inside && /^\$ / { fail("a block with a \"$ \" prompt that is not marked ```console") }
        END {
            if (inside) fail("a fenced block is not closed")
            exit bad
        }' "$readme"
}

# Splits the manual page into its example blocks (blocks/manual-LINE) and fixtures (files/NAME).
extract_manual() {
    awk -v out="$work/blocks" -v files="$work/files" '
        function fail(message) { print FILENAME ":" NR ": " message > "/dev/stderr"; bad = 1 }
        /^\.Sh / { examples = ($0 == ".Sh EXAMPLES") }
        /^\.\\" doctest: / {
            mark = $3
            if (mark == "run") { target = "" }
            else if (mark == "file" && $4 != "") { target = files "/" $4 }
            else if (mark == "skip") { target = "" }
            else { fail("unknown doctest mark: " $0); mark = "" }
            next
        }
        !inside && /^\.Bd -literal/ {
            if (mark == "") {
                if (examples) fail("an example without a doctest mark (run, file NAME or skip)")
                next
            }
            inside = 1; start = NR + 1
            if (mark == "run") { target = out "/manual-" sprintf("%05d", start) }
            if (mark != "skip") printf "" > target
            kind = mark; mark = ""
            next
        }
        inside && /^\.Ed/ { inside = 0; if (kind != "skip") close(target); next }
        inside {
            if (kind == "skip") next
            line = $0; text = ""
            while ((i = index(line, "\\")) > 0) {
                escape = substr(line, i + 1, 1)
                if (escape == "e") text = text substr(line, 1, i - 1) "\\"
                else if (escape == "-") text = text substr(line, 1, i - 1) "-"
                else if (escape == "&") text = text substr(line, 1, i - 1)
                else { fail("an escape the test cannot read: \\" escape); break }
                line = substr(line, i + 2)
            }
            print text line > target
            next
        }
        examples && /^\.Dl / { fail("an example in .Dl, which the test cannot run: use a marked .Bd -literal") }
        END {
            if (inside) fail("a literal block is not closed")
            exit bad
        }' "$manual"
}

# Writes the bash script that replays one block: each command echoed as the block shows it, then run.
make_script() {
    echo doc_example_status=0
    awk '
        function flush() {
            if (command == "") return
            n++
            print "cat <<'\''DOC_EXAMPLE_" n "'\''"
            print shown
            print "DOC_EXAMPLE_" n
            # The command sees the status of the one before it, as it would at a prompt.
            print "(exit $doc_example_status)"
            print command
            print "doc_example_status=$?"
            command = ""
        }
        /^\$ / { flush(); command = substr($0, 3); shown = $0; next }
        /^> / && command != "" { command = command "\n" substr($0, 3); shown = shown "\n" $0; next }
        { flush() }
        END { flush() }' "$1"
}

extract_readme
extract_manual

failed=0
ran=0
for block in "$work"/blocks/*; do
    name=${block##*/}
    case $name in
        readme-*) where="$readme:${name#readme-}" ;;
        *) where="$manual:$(echo "${name#manual-}" | sed 's/^0*//')" ;;
    esac
    scratch="$work/run-$name"
    mkdir "$scratch"
    case $name in
        manual-*) cp -R "$work/files/." "$scratch/" ;;
    esac
    make_script "$block" >"$work/$name.sh"
    # A clean environment, so that nothing of the caller's (a git configuration, a locale, a
    # colour setting) changes what the examples print; the sanitizers' settings pass through.
    (
        cd "$scratch"
        env -i PATH="$work/bin:$PATH" HOME="$scratch" LC_ALL=C TZ=UTC \
            GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null \
            GIT_AUTHOR_NAME=Example GIT_AUTHOR_EMAIL=example@example.org \
            GIT_COMMITTER_NAME=Example GIT_COMMITTER_EMAIL=example@example.org \
            ${ASAN_OPTIONS+"ASAN_OPTIONS=$ASAN_OPTIONS"} ${UBSAN_OPTIONS+"UBSAN_OPTIONS=$UBSAN_OPTIONS"} \
            ${TSAN_OPTIONS+"TSAN_OPTIONS=$TSAN_OPTIONS"} \
            bash --noprofile --norc "$work/$name.sh" >"$work/$name.out" 2>&1
    ) || true
    ran=$((ran + 1))
    if diff -u "$block" "$work/$name.out" >"$work/$name.diff"; then
        echo "ok: $where"
    else
        echo "FAIL: $where: the example prints otherwise (- as written, + as run):" >&2
        cat "$work/$name.diff" >&2
        failed=1
    fi
done

if [ "$ran" = 0 ]; then
    echo "FAIL: no example found" >&2
    exit 1
fi
[ "$failed" = 0 ] || exit 1
echo "all $ran examples print what the documents show"
