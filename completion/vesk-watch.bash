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

# The word at the cursor as it was typed. Bash hands the function the word cut at the
# characters of COMP_WORDBREAKS, ':' among them, so `orders:n` comes as `orders`, `:` and `n`;
# the line up to the cursor still holds all of it.
_vesk_typed_word()
{
    local line=${COMP_LINE:0:COMP_POINT}
    printf '%s' "${line##*[[:space:]]}"
}

# Whether `channel` is one that vesk-publish refuses on the daemon's bus: a wildcard or a
# pattern (NATS `*` and `>`, MQTT `+` and `#`, Redis glob characters).
_vesk_unpublishable()
{
    local daemon=${VESK_DAEMON:-${NATS_URL:-nats://}}
    daemon=${daemon#"${daemon%%[![:space:]]*}"}
    case $daemon in
        redis://*) [[ $1 == *[*?[]* ]] ;;
        mqtt://* | mqtts://*) [[ $1 == *[+#]* ]] ;;
        *) [[ $1 == *[*\>]* ]] ;;
    esac
}

# Sets COMPREPLY to the daemon's channels that start with the word typed ($1), without those
# that vesk-publish refuses when $2 is "publish". A word that opens a quote ('pri or "pri) gets
# the names as they are: bash completes only what follows the quote and closes it. Any other
# word gets them quoted for the command line, as the `*` and `>` of a wildcard channel would
# otherwise be a pattern or a redirection, and without what stands up to the word's last `:`,
# which bash does not hand over as part of the word.
_vesk_complete_channels()
{
    local word=$1 prefix quoted channel colon=
    case $word in
        \'*) prefix=${word#\'} ;;
        \"*) prefix=${word#\"} prefix=${prefix//\\/} ;;
        *)
            prefix=${word//\\/}
            [[ $word == *:* ]] && colon=${word%"${word##*:}"}
            ;;
    esac
    COMPREPLY=()
    while IFS= read -r channel; do
        [[ $channel == "$prefix"* ]] || continue
        [[ $2 == publish ]] && _vesk_unpublishable "$channel" && continue
        if [[ $word == [\'\"]* ]]; then
            COMPREPLY+=("$channel")
        else
            printf -v quoted '%q' "$channel"
            COMPREPLY+=("${quoted#"$colon"}")
        fi
    done < <(_vesk_channels)
}

# vesk-watch [--attrs] [--json] [--timestamps] [--count=N] [--timeout=DURATION]
# [--help | --list | [--monitor] <channel> ...]: options and commands stand before the
# channels, and --help and --list take nothing after them. An option's value is given after
# `=`, which bash makes a word of its own: that word and the value belong to the option.
_vesk_watch()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} word i
    word=$(_vesk_typed_word)
    COMPREPLY=()
    [[ $cur == = || $prev == = ]] && return
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --help | --list) return ;;
            --monitor | --) _vesk_complete_channels "$word"; return ;;
            --* | =) ;;
            *) [[ ${COMP_WORDS[i - 1]} == = ]] || { _vesk_complete_channels "$word"; return; } ;;
        esac
    done
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--help --list --monitor --attrs --json --timestamps --count= --timeout=' \
            -- "$cur")
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    else
        _vesk_complete_channels "$word"
    fi
}

# vesk-publish [--<option>[=value] ...] <channel> ...: an option's value is given after `=`,
# and bash splits `--count=5` into the words `--count`, `=` and `5` (and `Name:value` at the
# `:`), so those words belong to the option before them. Wildcard channels are not offered:
# nothing can be published to them.
_vesk_publish()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} word i
    word=$(_vesk_typed_word)
    COMPREPLY=()
    [[ $cur == [=:] || $prev == [=:] ]] && [[ $word == --* || $word == *=* ]] && return
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --help) return ;;
            --) _vesk_complete_channels "$word" publish; return ;;
            --* | = | :) ;;
            *) [[ ${COMP_WORDS[i - 1]} == [=:] ]] || { _vesk_complete_channels "$word" publish; return; } ;;
        esac
    done
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--count= --rate= --size= --id= --attr= --quiet --help' -- "$cur")
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
    else
        _vesk_complete_channels "$word" publish
    fi
}

complete -F _vesk_watch vesk-watch
complete -F _vesk_publish vesk-publish
