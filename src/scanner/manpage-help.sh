#!/bin/sh
# Runs zorva-core for help2man: "--help" gives a synopsis line and the option
# listing without the start banner; anything else goes to the program as is.
prog="$1"
shift
if [ "$1" = "--help" ]; then
  echo "Usage: zorva-core [OPTION]..."
  echo
  TERM=dumb "$prog" --help | sed -n '/^Flags for /,$p' | grep -v '^Exit due to --help flag$'
else
  exec "$prog" "$@"
fi
