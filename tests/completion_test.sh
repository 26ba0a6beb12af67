#!/bin/sh
# Loads each shell completion of linemorph in its shell and asks it for completions: bash and fish
# for what they offer after a few prefixes, zsh that the function loads through compinit and is
# bound to linemorph. A shell that is not installed is skipped; if none is, the status is 77.
#
#   completion_test.sh COMPLETIONS_DIR
set -eu
dir=$1
ran=0
failed=0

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
    [ "$(bash -c 'source "$0"; complete -p linemorph' "$dir/linemorph.bash")" = \
        "complete -F _linemorph linemorph" ] && echo "ok: bash: bound to linemorph" ||
        fail "bash: not bound to linemorph"
else
    echo "skip: bash is not installed"
fi

if command -v fish >/dev/null 2>&1; then
    ran=1
    ask_fish() {
        fish -c 'source $argv[1]; complete -C $argv[2] | string replace -r "\t.*" ""' \
            "$dir/linemorph.fish" "$1" | tr '\n' ' '
    }
    expect fish "options after --w" "--wholeline --word " "$(ask_fish 'linemorph --w')"
    expect fish "colours" "--color=always --color=auto --color=never " \
        "$(ask_fish 'linemorph --color=')"
    expect fish "--must-change" "--must-change " "$(ask_fish 'linemorph --must')"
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
else
    echo "skip: zsh is not installed"
fi

[ "$ran" = 1 ] || exit 77
[ "$failed" = 0 ] || exit 1
echo "the completions load and answer"
