# Helpers of the crash scripts; source after $E2E_LIB and interop/common.sh.
#
#   find_modules MODULE...   sets MODULES to the User-Mode Linux kernel's
#                            module directory that holds drivers/md/MODULE.ko
#   guest_run SECONDS JOB UBD...
#                            boots User-Mode Linux with the block devices
#                            (ubd0=FILE ...) and runs bash JOB in it, with
#                            $W = $WORK and $MNT, and the guest's own /proc;
#                            its output goes to $WORK/guest.log
find_modules() {
  local version m
  version=$(linux.uml --version 2>/dev/null)
  MODULES=/usr/lib/uml/modules/$version/kernel
  [ -d "$MODULES" ] || MODULES=$(ls -d /usr/lib/uml/modules/*/kernel 2>/dev/null | head -n 1)
  for m in "$@"; do
    if [ ! -f "$MODULES/drivers/md/$m.ko" ]; then
      fail "no $m.ko under /usr/lib/uml/modules"
      finish
      exit 1
    fi
  done
}

guest_run() {
  local seconds=$1 job=$2 status
  shift 2
  # The guest's root is the host's, and so would /proc be: the job gets the
  # guest's own (xormend names its unnamed files through /proc/self/fd).
  cat >"$WORK/init.sh" <<INIT
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export W=$WORK MNT=$MNT DM_DISABLE_UDEV=1
exec >"\$W/guest.log" 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
bash $job
echo "guest finished"
poweroff -f
INIT
  chmod +x "$WORK/init.sh"
  timeout -k 5 "$seconds" linux.uml mem=512M "$@" root=/dev/root rootfstype=hostfs rootflags=/ rw \
    init="$WORK/init.sh" con=null con0=fd:0,fd:1 </dev/null >"$WORK/uml.log" 2>&1
  status=$?
  CASE="the guest"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "the guest did not finish within $seconds s; it printed:"$'\n'"$(tail -n 20 "$WORK/guest.log")"
  fi
  expect_line "$WORK/guest.log" "guest finished"
}
