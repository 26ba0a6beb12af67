# fish completion for linemorph: its options, only before the search string (the tool refuses one
# after it), with their values; the search string, the replacement and the conditions are free
# text.
complete -c linemorph -f

# Gives success while options may still come: every word before the one being completed is an
# option. The first other word is the search string, and the tool takes no option after it.
function __linemorph_takes_options
    for word in (commandline -opc)[2..-1]
        string match -q -- '--*' $word; or return 1
    end
end

# Declares one option, offered only where options may come.
function __linemorph_option
    complete -c linemorph -n __linemorph_takes_options $argv
end

__linemorph_option -l input -r -F -d 'The file to edit'
__linemorph_option -l files0-from -r -F -d 'Edit the files of a NUL-separated list'
__linemorph_option -l files-from -r -F -d 'Edit the files of a list of lines'
__linemorph_option -l jobs -x -d 'Threads that read and prepare listed files'
__linemorph_option -l wholeline -d 'Replace every qualifying line whole'
__linemorph_option -l all -d 'Replace every occurrence in a qualifying line'
__linemorph_option -l word -d 'Count no occurrence inside a longer word'
__linemorph_option -l stats -d 'Report the lines and files changed'
__linemorph_option -l must-change -d 'End with status 7 when nothing changed'
__linemorph_option -l dryrun -d 'Show the change as a unified diff'
__linemorph_option -l color -x -a 'always never auto' -d "Colour the dry run's diff"
__linemorph_option -l follow-symlinks -d 'Edit the file a symbolic link leads to'
__linemorph_option -l binary -d 'Edit listed files that look binary too'
__linemorph_option -l journal -r -F -d "Where a file list's commit keeps its journal"
__linemorph_option -l recover -d 'Finish or undo an interrupted file-list edit'
__linemorph_option -l help -d 'Print the help text'
__linemorph_option -l version -d 'Print the version'
functions -e __linemorph_option
