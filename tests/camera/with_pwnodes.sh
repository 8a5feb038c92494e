#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a program with pwnodes.sh's PipeWire camera nodes up: with_pwnodes.sh PROGRAM [ARGS...].
# The program gets the nodes' client environment, plus QUORVIX_PWNODES_SCRIPT and
# QUORVIX_PWNODES_DIR to take a node away and back (stop-node / start-node). Exit 77 when the
# machine cannot run the nodes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$(mktemp -d /tmp/with_pwnodes.XXXXXX)
export QUORVIX_PWNODES_DIR=$state QUORVIX_PWNODES_OWNER=$$ QUORVIX_PWNODES_SCRIPT=$here/pwnodes.sh
env_out=$("$here/pwnodes.sh" start)
rc=$?
if [ $rc -ne 0 ]; then
  rm -rf "$state"
  exit $rc
fi
eval "$env_out"
"$@"
rc=$?
"$here/pwnodes.sh" stop >/dev/null 2>&1 || true
rm -rf "$state"
exit $rc
