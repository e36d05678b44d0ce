#!/bin/sh
# Runs zorva-core-util for help2man: "--help" gives a synopsis line, the
# command list and each command's options without the start banner;
# "--version" the version line.
prog="$1"
shift
case "$1" in
  --help)
    echo "Usage: zorva-core-util COMMAND [OPTION]..."
    echo
    TERM=dumb "$prog" --help | sed -n '/^Available Commands:/,/^Flags:/p' | grep -v '^Flags:$'
    for c in decrypt encrypt report upgrade verify version; do
      echo
      echo "Command $c:"
      TERM=dumb "$prog" "$c" --help | sed -n '/^Usage:/,$p' | grep -v '^Usage:$'
    done
    ;;
  --version) echo "zorva-core-util $("$prog" version)" ;;
  *) exec "$prog" "$@" ;;
esac
