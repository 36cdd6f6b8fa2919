#!/bin/sh
# The session's web browser: opens the address it is given and shows nothing.
exec curl -s -o /dev/null --max-time 10 "$1"
