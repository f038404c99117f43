# bash completion for quorvix                              -*- shell-script -*-
# Installed as share/bash-completion/completions/quorvix, which bash-completion
# loads the first time quorvix is completed; `source` it to try it by hand.
#
#   quorvix <TAB>                  file names
#   quorvix -<TAB>                 the commands
#   quorvix -gnuhash <TAB>         file names (after every command)
#   quorvix -rename FILE @<TAB>    a file of OLD NEW pairs
#
# Option letters may be in any case, as the tool takes them. Bash splits a
# word at '@' (COMP_WORDBREAKS), so "@map" arrives as "@" and "map" unless
# the user's setup says otherwise; both forms are handled.

_quorvix() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local command=${COMP_WORDS[1],,}
    local IFS=$'\n'
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W $'-r\n-hash\n-gnuhash\n-rename\n-check\n--help\n--version' -- "$cur"))
        else
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return
    fi
    if ((COMP_CWORD == 2)); then
        case $command in
            -r | -hash | -gnuhash | -rename | -check)
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
        esac
        return
    fi
    [[ $command == -rename ]] || return
    if ((COMP_CWORD == 3)) && [[ $cur == @ ]]; then
        # Split at '@': the word to complete is what follows it.
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f))
    elif ((COMP_CWORD == 3)) && [[ $cur == @* ]]; then
        # '@' not a word break here: the prefix is part of the word.
        COMPREPLY=($(compgen -f -- "${cur#@}"))
        COMPREPLY=("${COMPREPLY[@]/#/@}")
    elif ((COMP_CWORD == 4)) && [[ $prev == @ ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _quorvix quorvix
