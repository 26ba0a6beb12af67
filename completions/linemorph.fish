# fish completion for linemorph: its options (which come before the search string) with their
# values; the search string, the replacement and the conditions are free text.
complete -c linemorph -f
complete -c linemorph -l input -r -F -d 'The file to edit'
complete -c linemorph -l files0-from -r -F -d 'Edit the files of a NUL-separated list'
complete -c linemorph -l files-from -r -F -d 'Edit the files of a list of lines'
complete -c linemorph -l jobs -x -d 'Threads that read and prepare listed files'
complete -c linemorph -l wholeline -d 'Replace every qualifying line whole'
complete -c linemorph -l all -d 'Replace every occurrence in a qualifying line'
complete -c linemorph -l word -d 'Count no occurrence inside a longer word'
complete -c linemorph -l stats -d 'Report the lines and files changed'
complete -c linemorph -l must-change -d 'End with status 7 when nothing changed'
complete -c linemorph -l dryrun -d 'Show the change as a unified diff'
complete -c linemorph -l color -x -a 'always never auto' -d "Colour the dry run's diff"
complete -c linemorph -l follow-symlinks -d 'Edit the file a symbolic link leads to'
complete -c linemorph -l binary -d 'Edit listed files that look binary too'
complete -c linemorph -l journal -r -F -d "Where a file list's commit keeps its journal"
complete -c linemorph -l recover -d 'Finish or undo an interrupted file-list edit'
complete -c linemorph -l help -d 'Print the help text'
complete -c linemorph -l version -d 'Print the version'
