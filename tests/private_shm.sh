#!/bin/sh
# Runs a command with a /dev/shm of its own: a private mount namespace with a
# fresh tmpfs on /dev/shm, so no test can leave a lock object, stuck or
# stray, in the machine's real /dev/shm.  Needs root (unshare -m); without
# it the command runs as it is, and the tests that make locks report a skip
# with the reason (they see RIMLA_PRIVATE_SHM unset).
if [ "${RIMLA_PRIVATE_SHM:-}" = 1 ]; then
  exec "$@"
fi
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  exec unshare -m --propagation private sh -c \
    'mount -t tmpfs -o size=256m,mode=1777 rimla-test-shm /dev/shm &&
     RIMLA_PRIVATE_SHM=1 exec "$0" "$@"' "$@"
fi
if [ "$(id -u)" != 0 ]; then
  RIMLA_NO_PRIVATE_SHM="a private /dev/shm needs root (unshare -m); run make test as root"
else
  RIMLA_NO_PRIVATE_SHM="unshare -m is refused here, so no private /dev/shm can be had"
fi
export RIMLA_NO_PRIVATE_SHM
echo "NOTE: $RIMLA_NO_PRIVATE_SHM: the tests that make locks are skipped" >&2
exec "$@"
