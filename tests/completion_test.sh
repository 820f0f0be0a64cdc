#!/bin/bash
# The bash completion of regnolt-batch offers its options (from its own
# --help) and the values of the options that have few.
set -eu
program=$1
completion=$2
source "$completion"
offers() {  # WORDS... -> what the completion offers for the last word
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _regnolt_batch
    echo "${COMPREPLY[*]}"
}
status=0
check() {  # WANT WORDS...
    local want=$1
    shift
    local got
    got=$(offers "$@")
    if [[ " $got " != *" $want "* ]]; then
        echo "completing '$*' offers '$got', not $want"
        status=1
    fi
}
check --neighbourhood --neigh
check --series --ser
check --format --for
check 1mo --sum 1
check 5 --neighbourhood ""
check GTiff --format GT
check --from --fr
check "$(date -u +%Y-%m-01)" --to ""
[ "$status" -eq 0 ] && echo "the completion offers options and values"
exit "$status"
