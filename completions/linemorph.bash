# bash completion for linemorph: the options while they may still come (before the search string),
# the files of --input=, --files0-from= and --files-from=, and --color='s values.
_linemorph() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    local i
    # Past the first positional argument, everything is text: nothing to offer.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --*) ;;
        *) return 0 ;;
        esac
    done
    case $cur in
    --input=* | --files0-from=* | --files-from=* | --journal=*)
        local value=${cur#*=}
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$value"))
        compopt -o filenames 2>/dev/null
        return 0
        ;;
    --color=*)
        COMPREPLY=($(compgen -W "always never auto" -- "${cur#*=}"))
        return 0
        ;;
    --*)
        COMPREPLY=($(compgen -W "--input= --files0-from= --files-from= --jobs= --wholeline --all
            --word --stats --must-change --dryrun --color --color= --follow-symlinks --binary
            --help --version --journal= --recover" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
        ;;
    esac
    return 0
}
complete -F _linemorph linemorph
