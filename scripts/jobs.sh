#!/usr/bin/env bash
# Prints how many jobs the build and the tests may run at once: FV_JOBS when it is set, else one
# per processor. A small machine (little memory, or shared) builds with fewer, e.g. FV_JOBS=2.
set -euo pipefail
if [ -n "${FV_JOBS:-}" ]; then
  if ! [[ $FV_JOBS =~ ^[1-9][0-9]*$ ]]; then
    echo "FV_JOBS must be a whole number of jobs, 1 or more (it is \"$FV_JOBS\")" >&2
    exit 2
  fi
  echo "$FV_JOBS"
else
  nproc
fi
