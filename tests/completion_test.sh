#!/bin/sh
# Loads each shell completion of linemorph in its shell and asks it for completions: the options
# after a few prefixes, the values of --color=, the files of --input= and the lists, and nothing
# once the search string is given (the tool takes no option after it). bash and fish are asked
# directly; zsh interactively, through a pseudo-terminal (zsh_completions.zsh), after checking
# that the function loads through compinit and is bound to linemorph. A shell that is not
# installed is skipped; if none is, the status is 77.
#
#   completion_test.sh COMPLETIONS_DIR
set -eu
dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
ran=0
failed=0

# The folder whose files the completions offer.
work=$(mktemp -d "${TMPDIR:-/tmp}/linemorph-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/alpha.txt" "$work/alpine.c" "$work/beta.list"

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# expect SHELL WHAT EXPECTED ACTUAL
expect() {
    if [ "$3" = "$4" ]; then
        echo "ok: $1: $2"
    else
        fail "$1: $2: expected [$3], got [$4]"
    fi
}

if command -v bash >/dev/null 2>&1; then
    ran=1
    ask_bash() {  # the words of the command line, the last being completed
        bash -c '
            source "$0"
            COMP_WORDS=("$@")
            COMP_CWORD=$(($# - 1))
            _linemorph
            [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s " "${COMPREPLY[@]}"' "$dir/linemorph.bash" "$@"
    }
    expect bash "options after --w" "--wholeline --word " "$(ask_bash linemorph --w)"
    expect bash "colours" "always auto " "$(ask_bash linemorph --dryrun --color=a)"
    expect bash "a value option" "--must-change " "$(ask_bash linemorph --must)"
    expect bash "nothing after the search string" "" "$(ask_bash linemorph OLD --w)"
    expect bash "every option, and no bare --" "--input= --files0-from= --files-from= --jobs= \
--wholeline --all --word --stats --must-change --dryrun --color --color= --follow-symlinks \
--binary --help --version --journal= --recover " "$(ask_bash linemorph --)"
    expect bash "files of --input=" "$dir/linemorph.bash " "$(ask_bash linemorph --input="$dir/linemorph.b")"
    expect bash "files of --files0-from=" "$work/beta.list " \
        "$(ask_bash linemorph --files0-from="$work/be")"
    expect bash "files of --files-from=" "$work/alpine.c " \
        "$(ask_bash linemorph --jobs=2 --files-from="$work/alpi")"
    expect bash "nothing after the replacement" "" "$(ask_bash linemorph --all OLD NEW --w)"
    [ "$(bash -c 'source "$0"; complete -p linemorph' "$dir/linemorph.bash")" = \
        "complete -F _linemorph linemorph" ] && echo "ok: bash: bound to linemorph" ||
        fail "bash: not bound to linemorph"
else
    echo "skip: bash is not installed"
fi

if command -v fish >/dev/null 2>&1; then
    ran=1
    ask_fish() {
        (cd "$work" && fish -c 'source $argv[1]; complete -C $argv[2] | string replace -r "\t.*" ""' \
            "$dir/linemorph.fish" "$1") | tr '\n' ' '
    }
    expect fish "options after --w" "--wholeline --word " "$(ask_fish 'linemorph --w')"
    expect fish "colours" "--color=always --color=auto --color=never " \
        "$(ask_fish 'linemorph --color=')"
    expect fish "--must-change" "--must-change " "$(ask_fish 'linemorph --must')"
    expect fish "files of --input=" "--input=alpha.txt --input=alpine.c " \
        "$(ask_fish 'linemorph --input=al')"
    expect fish "files of --files0-from=" "--files0-from=beta.list " \
        "$(ask_fish 'linemorph --all --files0-from=be')"
    expect fish "files of --files-from=" "--files-from=alpha.txt --files-from=alpine.c " \
        "$(ask_fish 'linemorph --jobs=2 --files-from=al')"
    expect fish "nothing after the search string" "" "$(ask_fish 'linemorph OLD --w')"
    expect fish "nothing after the replacement" "" "$(ask_fish 'linemorph --all OLD NEW --w')"
    expect fish "nothing after a condition" "" "$(ask_fish 'linemorph --all OLD NEW +x --')"
else
    echo "skip: fish is not installed"
fi

if command -v zsh >/dev/null 2>&1; then
    ran=1
    zsh -n "$dir/_linemorph" || fail "zsh: _linemorph does not parse"
    home=$(mktemp -d "${TMPDIR:-/tmp}/linemorph-zsh-XXXXXX")
    bound=$(HOME=$home ZDOTDIR=$home zsh -f -c '
        fpath=("$1" $fpath)
        autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump"
        autoload -Uz +X _linemorph && print -r -- "${_comps[linemorph]}"' zsh "$dir")
    rm -rf "$home"
    expect zsh "bound to linemorph through compinit" "_linemorph" "$bound"
    status=0
    answers=$(timeout 60 zsh -f "$here/zsh_completions.zsh" "$dir" "$work" \
        'linemorph --w' 'linemorph --' 'linemorph --dryrun --color=a' 'linemorph --input=al' \
        'linemorph --all --files0-from=be' 'linemorph --jobs=2 --files-from=al' \
        'linemorph OLD --w' 'linemorph --all OLD NEW --w' 'linemorph --all OLD NEW +x --') ||
        status=$?
    if [ "$status" = 77 ]; then
        echo "skip: zsh: the zsh/zpty module is missing, completions not asked for"
    else
        [ "$status" = 0 ] || fail "zsh: the interactive shell failed or hung (status $status)"
        ask_zsh() {  # the words offered on one of the command lines above
            printf '%s\n' "$answers" | awk -F '\t' -v line="$1" '$1 == line { print $2 }'
        }
        expect zsh "options after --w" "--wholeline --word" "$(ask_zsh 'linemorph --w')"
        expect zsh "every option" "--all --binary --color --dryrun --files-from --files0-from \
--follow-symlinks --help --input --jobs --journal --must-change --recover --stats --version \
--wholeline --word" "$(ask_zsh 'linemorph --')"
        expect zsh "colours" "always auto" "$(ask_zsh 'linemorph --dryrun --color=a')"
        expect zsh "files of --input=" "alpha.txt alpine.c" "$(ask_zsh 'linemorph --input=al')"
        expect zsh "files of --files0-from=" "beta.list" \
            "$(ask_zsh 'linemorph --all --files0-from=be')"
        expect zsh "files of --files-from=" "alpha.txt alpine.c" \
            "$(ask_zsh 'linemorph --jobs=2 --files-from=al')"
        expect zsh "nothing after the search string" "" "$(ask_zsh 'linemorph OLD --w')"
        expect zsh "nothing after the replacement" "" "$(ask_zsh 'linemorph --all OLD NEW --w')"
        expect zsh "nothing after a condition" "" "$(ask_zsh 'linemorph --all OLD NEW +x --')"
    fi
else
    echo "skip: zsh is not installed"
fi

[ "$ran" = 1 ] || exit 77
[ "$failed" = 0 ] || exit 1
echo "the completions load and answer"
