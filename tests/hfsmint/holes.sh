# Large images are written at once only because hfsmint leaves their free
# space as holes; without holes the largest would be 512 GiB of real zeros,
# minutes of writing and enough to fill a disk. Before a large image, the
# scripts check both sides cheaply. Source it after $E2E_LIB.
#
#   disk_kib FILE                 disk space that FILE takes, in KiB
#   sparse_room BYTES             the file system of $WORK makes holes and holds
#                                 a sparse file of BYTES bytes; otherwise returns
#                                 1 with the reason in $NO_ROOM
#   hfsmint_leaves_holes HFSMINT  an image of 16384 sectors (8 MiB) takes under
#                                 64 KiB of disk; otherwise records a failure
#                                 and returns 1

disk_kib() { du -k "$1" | cut -f1; }

NO_ROOM=""

# A small file first: where the file system makes no holes, extending a file
# writes its zeros.
sparse_room() {
  local probe=$WORK/sparse-probe
  NO_ROOM=""
  if ! truncate -s 8M "$probe" 2>/dev/null || [ "$(disk_kib "$probe")" -ge 64 ]; then
    NO_ROOM="the file system of $WORK makes no holes in sparse files"
  elif ! truncate -s "$1" "$probe" 2>/dev/null; then
    NO_ROOM="the file system of $WORK cannot hold a file of $1 bytes"
  fi
  rm -f "$probe"
  [ -z "$NO_ROOM" ]
}

hfsmint_leaves_holes() {
  local probe=$WORK/holes-probe kib
  (cd "$WORK" && $RUNNER "$1" holes-probe Test 16384 </dev/null >/dev/null 2>&1)
  kib=$(disk_kib "$probe" 2>/dev/null || echo missing)
  rm -f "$probe"
  if [ "$kib" != missing ] && [ "$kib" -lt 64 ]; then return 0; fi
  fail "hfsmint left no holes in an image of 16384 sectors (disk space: $kib KiB); the large images are not written"
  return 1
}
