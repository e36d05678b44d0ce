#!/bin/sh
# Runs zorva-core for help2man: "--help" gives a synopsis line and the option
# listing without the start banner; anything else goes to the program as is.
# The defaults that come from the building host (its name, today's date)
# are written as what they stand for, so the page is the same on every host.
prog="$1"
shift
if [ "$1" = "--help" ]; then
  echo "Usage: zorva-core [OPTION]..."
  echo
  TERM=dumb "$prog" --help | sed -n '/^Flags for /,$p' | grep -v '^Exit due to --help flag$' |
    sed -E -e 's/\(default "[^"]*_zorva_[0-9]{4}-[0-9]{2}-[0-9]{2}\.(log|csv)"\)/(default "<host>_zorva_<date>.\1")/' \
      -e '/--overwrite-hostname/s/ \(default "[^"]*"\)$/ (default: the fully qualified host name)/'
else
  exec "$prog" "$@"
fi
