# Bash completion of vesk-watch and vesk-publish: their commands and options, and the channels
# that the daemon knows. Installed as completions/vesk-watch with completions/vesk-publish a
# link to it, so that bash-completion's loader finds it by either program's name.

# Prints the channels of `vesk-watch --list`, one a line: the lines "> name" between
# "Found N channels in daemon" and "Done". Nothing when no daemon answers within a second, or
# when the listing ends before its "Done", so that Tab never hangs or offers half a list.
# The daemon is the one that VESK_DAEMON and the other VESK_ settings of the environment name.
_vesk_channels()
{
    local line listing=false
    local -a channels=()
    while IFS= read -r line; do
        if [[ $listing == false ]]; then
            [[ $line =~ ^Found\ [0-9]+\ channels\ in\ daemon$ ]] && listing=true
        elif [[ $line == "> "* ]]; then
            channels+=("${line#> }")
        elif [[ $line == Done ]]; then
            ((${#channels[@]} == 0)) || printf '%s\n' "${channels[@]}"
            return
        fi
    done < <(timeout 1 vesk-watch --list 2>/dev/null)
}

# Sets COMPREPLY to the daemon's channels that start with $1, quoted for the command line: the
# `*` and `>` of a wildcard channel would otherwise be a pattern or a redirection.
_vesk_complete_channels()
{
    local channel quoted
    COMPREPLY=()
    while IFS= read -r channel; do
        [[ $channel == "$1"* ]] || continue
        printf -v quoted '%q' "$channel"
        COMPREPLY+=("$quoted")
    done < <(_vesk_channels)
}

# vesk-watch [--attrs] [--help | --list | [--monitor] <channel> ...]: options and commands
# stand before the channels, and --help and --list take nothing after them.
_vesk_watch()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --help | --list) return ;;
            --monitor | --) _vesk_complete_channels "$cur"; return ;;
            --*) ;;
            *) _vesk_complete_channels "$cur"; return ;;
        esac
    done
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--help --list --monitor --attrs' -- "$cur")
    else
        _vesk_complete_channels "$cur"
    fi
}

# vesk-publish [--<option>[=value] ...] <channel> ...: an option's value is given after `=`,
# and bash splits `--count=5` into the words `--count`, `=` and `5` (and `Name:value` at the
# `:`), so those words belong to the option before them.
_vesk_publish()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} i
    COMPREPLY=()
    [[ $cur == [=:] || $prev == [=:] ]] && return
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --help) return ;;
            --) _vesk_complete_channels "$cur"; return ;;
            --* | = | :) ;;
            *) [[ ${COMP_WORDS[i - 1]} == [=:] ]] || { _vesk_complete_channels "$cur"; return; } ;;
        esac
    done
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--count= --rate= --size= --id= --attr= --quiet --help' -- "$cur")
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    else
        _vesk_complete_channels "$cur"
    fi
}

complete -F _vesk_watch vesk-watch
complete -F _vesk_publish vesk-publish
