# Asks an interactive zsh, driven through a pseudo-terminal (the zsh/zpty module), what it offers
# on each command line given, with the completion in COMPLETIONS_DIR loaded through compinit as a
# user's shell loads it: the line is typed, then a tab. Prints one line per command line: the
# command line, a tab, and the words offered, sorted and separated by spaces. Status 77 when the
# zsh/zpty module is missing.
#
#   zsh -f zsh_completions.zsh COMPLETIONS_DIR WORK_DIR COMMAND_LINE...
emulate -L zsh
zmodload zsh/zpty 2>/dev/null || exit 77
export LC_ALL=C
dir=$1 work=$2
shift 2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/linemorph-zsh-XXXXXX") || exit 1
offered=$scratch/offered

# What the interactive shell runs first. Every word a completion function offers is written down
# as well as offered; a call that only has compadd filter words into an array (-O, -A, -D) offers
# nothing. The hook says when the line editor waits for keys: keys sent while a command still
# runs may be thrown away when the editor starts.
cat >$scratch/setup.zsh <<SETUP
PS1='' RPROMPT=''
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit && compinit -u -d ${(q)scratch}/.zcompdump
compadd() {
    if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
        builtin compadd "\$@"
        return
    fi
    local -a words
    builtin compadd -A words "\$@"
    (( \$#words )) && print -rl -- \$words >>${(q)offered}
    builtin compadd "\$@"
}
cd ${(q)work}
zle-line-init() { print -n '<ready>' }
zle -N zle-line-init
SETUP

zpty shell env HOME=$scratch ZDOTDIR=$scratch TERM=dumb zsh -f -i
zpty -w shell "source ${(q)scratch}/setup.zsh"
zpty -r -m shell seen '*<ready>*'
for line in "$@"; do
    : >$offered
    # The line and a tab; then the line is cleared and an empty command run, so that the next
    # prompt shows that the completion is over.
    zpty -w -n shell "$line"$'\t'
    zpty -w -n shell $'\C-u'
    zpty -w shell ':'
    zpty -r -m shell seen '*<ready>*'
    local -a words=(${(f)"$(<$offered)"})
    words=(${(ou)words})
    print -r -- "$line"$'\t'"${(j: :)words}"
done
zpty -w shell 'exit'
zpty -d shell
rm -rf $scratch
