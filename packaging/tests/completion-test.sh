#!/usr/bin/env bash
# The bash completion of veltrak, driven as bash drives it: options from the program's help, and
# the section names of the profile file that --config names (or of ./veltrak.conf and the user
# service's file).
# Usage: completion-test.sh SOURCE_DIR VELTRAK_PROGRAM
set -uo pipefail
src=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$program" "$work/bin/veltrak"
export PATH="$work/bin:$PATH"
cd "$work"
printf '[General]\nremote-host=a\n[Bank]\n  [ Bank 2 ]  \n[Old.Bank]\n' >veltrak.conf
printf '; other\n[Mail]\n[Main]\n' >other.conf
# The user service's profiles; a section also in ./veltrak.conf is offered once.
export XDG_CONFIG_HOME=$work/xdg
mkdir -p "$XDG_CONFIG_HOME/veltrak"
printf '[Service]\n[Bank]\n' >"$XDG_CONFIG_HOME/veltrak/veltrak.conf"

source /usr/share/bash-completion/bash_completion
source "$src/packaging/completion/veltrak"

# complete LINE: prints the candidates for the last word of LINE (a trailing blank starts a new one).
complete_line()
{
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _veltrak veltrak "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

failures=0
expect()
{
    local got
    got=$(complete_line "$1")
    if [ "$got" != "$2" ]; then
        echo "'$1': expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}

expect "veltrak --de" "--debug"
expect "veltrak --c" "--config"
expect "veltrak -s " 'Bank Bank\ 2 General Service'
expect "veltrak -s B" 'Bank Bank\ 2'
expect "veltrak -s S" 'Service'
expect "veltrak --config other.conf -s " "Mail Main"
expect "veltrak --config=other.conf -s Ma" "Mail Main"
expect "veltrak --config missing.conf -s " ""
expect "veltrak --section " 'Bank Bank\ 2 General Service'
expect "veltrak --config oth" "other.conf"
# Without ./veltrak.conf the user service's file still answers.
mv veltrak.conf elsewhere.conf
expect "veltrak -s " 'Bank Service'
expect "veltrak --config elsewhere.conf -s G" 'General'
exit $((failures > 0))
