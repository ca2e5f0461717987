#!/bin/sh
# Runs a test program that makes locks only inside the /dev/shm of its own
# that tests/private_shm.sh made; elsewhere reports a skip with the reason.
if [ "${RIMLA_PRIVATE_SHM:-}" != 1 ]; then
  echo "SKIPPED: no private /dev/shm: ${RIMLA_NO_PRIVATE_SHM:-run through tests/private_shm.sh (make test)}"
  exit 77
fi
exec "$@"
