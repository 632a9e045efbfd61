#!/bin/sh
# Starts the gateway with the demo page of the web folder beside this file and opens the
# default browser on it: the page connects to the gateway by itself. Ctrl+C stops it.
cd "$(dirname "$0")" || exit 1
exec ./veskar-gateway --web web --open "$@"
