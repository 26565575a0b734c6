# bash completion for sonvey                                  -*- shell-script -*-
#
# The first word is an output name, as `sonvey --list` shows it (live and
# dormant), or one of the options; after a name comes a sound file or -
# (standard input), and after --list a pattern, which is completed like a
# name. --help and --version stand alone, so nothing follows them. After
# --volume comes a volume, which is not completed, and then a name and a
# file as without it.

# Splits the command line up to the cursor into words as the shell will see
# them, each kept as typed (quotes and backslashes included), the last one
# being the word under completion. readline also breaks words at the
# characters of COMP_WORDBREAKS, such as ':' and '=', which ALSA's PCM names
# are full of; the shell does not, so neither is done here.
_sonvey_split()
{
    local line=${COMP_LINE:0:COMP_POINT} word= quote= c i
    _sonvey_words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $quote == "'" ]]; then
            [[ $c == "'" ]] && quote=
        elif [[ $c == '\' ]]; then
            c+=${line:i+1:1}
            ((i++))
        elif [[ -n $quote ]]; then
            [[ $c == '"' ]] && quote=
        elif [[ $c == [\'\"] ]]; then
            quote=$c
        elif [[ $c == [[:space:]] ]]; then
            [[ -n $word ]] && _sonvey_words+=("$word")
            word=
            continue
        fi
        word+=$c
    done
    _sonvey_words+=("$word")
}

# A word as typed without its shell quoting: plain, backslash-escaped, or
# opened with a single or a double quote.
_sonvey_dequote()
{
    local word=$1 out= c i quote=
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $quote == "'" ]]; then
            [[ $c == "'" ]] && quote= || out+=$c
        elif [[ $c == '\' ]]; then
            ((i++))
            out+=${word:i:1}
        elif [[ $c == [\'\"] && ( -z $quote || $c == "$quote" ) ]]; then
            [[ -z $quote ]] && quote=$c || quote=
        else
            out+=$c
        fi
    done
    printf '%s' "$out"
}

# Prints the output names that start with $2, one a line, as program $1
# lists them. The listing goes to the program's standard error, which is
# read here, so nothing of it reaches the terminal; with no sound server it
# takes no longer than the listing's own bounded wait.
_sonvey_outputs()
{
    local program=$1 prefix=$2 line name
    # The listing knows only a trailing star; a prefix with a star of its own
    # is matched here alone.
    local pattern="$prefix*"
    [[ $prefix == *'*'* ]] && pattern='*'
    while IFS= read -r line; do
        # Live nodes are "N: name", dormant ones "A/F: name".
        [[ $line =~ ^-?[0-9]+(/-?[0-9]+)?:\ (.*)$ ]] || continue
        name=${BASH_REMATCH[2]}
        [[ $name == "$prefix"* ]] && printf '%s\n' "$name"
    done < <("$program" --list "$pattern" 2>&1 >/dev/null </dev/null)
}

_sonvey()
{
    local _sonvey_words
    _sonvey_split
    local cword=$((${#_sonvey_words[@]} - 1))
    local cur=${_sonvey_words[cword]}

    # The program as it was typed, so that a build tree or a prefix that is
    # not on PATH lists with its own binary.
    local program
    program=$(_sonvey_dequote "${_sonvey_words[0]}")
    program=${program/#\~/$HOME}
    if [[ $program != */* || ! -x $program ]]; then
        program=$(type -P sonvey) || return 0
    fi

    local names=() skip=0
    if ((cword > 1)) && [[ $(_sonvey_dequote "${_sonvey_words[1]}") == --volume ]]; then
        ((cword == 2)) && return 0
        skip=2
    fi
    case $((cword - skip)) in
        1)
            local option
            ((skip == 0)) && for option in --help --list --version --volume; do
                [[ $option == "$cur"* ]] && names+=("$option")
            done
            ;;
        2)
            local first
            first=$(_sonvey_dequote "${_sonvey_words[1 + skip]}")
            case $first in
                --help | -h | --version | -V) return 0 ;;
            esac
            if [[ $first != --list ]]; then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$(_sonvey_dequote "$cur")")
                # "-" is standard input.
                [[ -z $cur || $cur == - ]] && COMPREPLY+=(-)
                return 0
            fi
            ;;
        *)
            return 0
            ;;
    esac
    local name
    while IFS= read -r name; do
        names+=("$name")
    done < <(_sonvey_outputs "$program" "$(_sonvey_dequote "$cur")")

    # Inside an opened quote the shell's quote holds a name together;
    # otherwise every blank and special character is escaped. readline
    # replaces only what follows the last ':', '=' or '@' of a plain word,
    # so that much is dropped from the front of each name.
    local skip=
    [[ $cur != [\'\"]* ]] && skip=${cur%"${cur##*[:=@]}"}
    COMPREPLY=()
    for name in "${names[@]}"; do
        if [[ $cur == [\'\"]* ]]; then
            COMPREPLY+=("$name")
        else
            printf -v name '%q' "$name"
            COMPREPLY+=("${name#"$skip"}")
        fi
    done
    return 0
}
complete -F _sonvey sonvey
