#!/usr/bin/env bash
# The bash completion offers the service's switches, each once, and the words its
# options take.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
. "$here/../../packaging/SdrService.bash-completion"
complete_words() {  # complete_words word...: the offers for the last word
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _SdrService
  echo "${COMPREPLY[*]}"
}
words="$(complete_words SdrService -)"
check "switches: $words" test "${words:0:11}" = "-i -u -r -s"
words="$(complete_words SdrService -i -r -)"
check "a switch once: $words" test "${words:0:6}" = "-u -s "
check "long options" test "$(complete_words SdrService --s)" = "--status --set --settings --servers --set-password --sync"
check "password kinds" test "$(complete_words SdrService --set-password '')" = "manual socks"
check "move directions" test "$(complete_words SdrService --move-server ntp.example u)" = "up"
[ "$failures" -eq 0 ]
