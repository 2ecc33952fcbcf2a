#!/usr/bin/env bash
# The new file keeps what the old file carried besides its bytes, and so
# does a mend file that replaces an earlier one: owner and group where the
# runner may give them, the ACL, extended attributes, and the set-ID bits
# only with the owner and group they go with. What cannot be kept is said in
# one line on standard error, and the run goes on. Runs as root, and as a
# second user through setpriv.
#
#   carried.sh XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
need_tool setfacl getfacl setpriv python3
if [ "$(id -u)" -ne 0 ]; then
  [ -n "${CI:-}" ] && { echo "carried.sh: CI runs the tests as root" >&2; exit 1; }
  echo "skipped: carried.sh needs root to give files other owners"
  exit 77
fi
# /tmp may be a file system without user attributes: the scratch folder
# lives beside the build.
probe=$WORK/probe
: >"$probe"
if ! setfacl -m u:1234:r "$probe" 2>/dev/null || ! python3 -c "import os,sys; os.setxattr(sys.argv[1], 'user.t', b'1')" "$probe"; then
  [ -n "${CI:-}" ] && { echo "carried.sh: $WORK has no ACLs or user attributes" >&2; exit 1; }
  echo "skipped: $WORK has no ACLs or user attributes"
  exit 77
fi
chmod 755 "$WORK"

set_attr() { python3 -c "import os,sys; os.setxattr(sys.argv[1], sys.argv[2], sys.argv[3].encode())" "$@"; }
# attrs FILE: every extended attribute but the ACL's, one "name=value" a line.
attrs() {
  python3 -c "
import os, sys
for name in sorted(os.listxattr(sys.argv[1])):
    if not name.startswith('system.posix_acl'):
        print(name + '=' + repr(os.getxattr(sys.argv[1], name)))" "$1"
}
# carried FILE: owner, group, all the mode bits, the ACL and the attributes.
carried() {
  stat -c '%u:%g %a' "$1"
  getfacl -cp "$1" 2>/dev/null
  attrs "$1"
}

random_file "$WORK/old" 300000
cp "$WORK/old" "$WORK/new"
scatter "$WORK/new" 20
make_mend_file "$WORK" old new old.bak
mv "$WORK/xormend.dat" "$WORK/mend"

# setup_* DIR: gives DIR/old what the case is about.
setup_acl() { setfacl -m u:1234:rw,g:5678:r "$1/old"; }
setup_user_attribute() { set_attr "$1/old" user.origin "the old file's"; }
setup_user_attribute_with_an_empty_value() { set_attr "$1/old" user.empty ""; }
setup_trusted_attribute() { set_attr "$1/old" trusted.note "root's own"; }
setup_owner_and_group() { chown 1234:5678 "$1/old"; }
setup_setuid_with_its_owner() { chown 1234:5678 "$1/old" && chmod 6750 "$1/old"; }
setup_setuid_of_another_user() {
  chown 1235:1235 "$1/old" && chmod 4755 "$1/old"
  chown 1234:1234 "$1" # the runner's folder, where it may make the new file
}
# The runner owns the file, but is no member of its group.
setup_setgid_with_a_group_not_the_runners() {
  chown 1234:5678 "$1/old" && chmod 2755 "$1/old"
  chown 1234:1234 "$1"
}
# Another user's file, of a group that the runner is a member of.
setup_another_users_file_of_the_runners_group() {
  chown 1235:5678 "$1/old" && chmod 640 "$1/old"
  chown 1234:1234 "$1"
}
setup_a_default_acl_of_the_folder() { setfacl -d -m u:1234:rwx "$1"; }

# name | runner (root, or a uid, "+gid" for a group it is a member of) | what stays as before ("all"), or the
# owner:group and mode expected | the line on standard error
CASES=(
  "acl|root|all|"
  "user_attribute|root|all|"
  "user_attribute_with_an_empty_value|root|all|"
  "trusted_attribute|root|all|"
  "owner_and_group|root|all|"
  "setuid_with_its_owner|root|all|"
  "setuid_of_another_user|1234|1234:1234 755|Couldn't keep the owner, the group and the set-ID bits of old: Operation not permitted\n"
  "setgid_with_a_group_not_the_runners|1234|1234:1234 755|Couldn't keep the group and the set-ID bits of old: Operation not permitted\n"
  "another_users_file_of_the_runners_group|1234+5678|1234:5678 640|Couldn't keep the owner of old: Operation not permitted\n"
  "a_default_acl_of_the_folder|root|all|"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name runner kept message <<<"$row"
  CASE="apply: ${name//_/ }"
  dir=$WORK/case-$name
  mkdir "$dir"
  cp "$WORK/old" "$WORK/mend" "$dir/"
  mv "$dir/mend" "$dir/xormend.dat"
  "setup_$name" "$dir"
  before=$(carried "$dir/old")
  if [ "$runner" = root ]; then
    run_in "$dir" "$XORMEND"
  else
    groups=--clear-groups
    [ "${runner#*+}" != "$runner" ] && groups=--groups=${runner#*+}
    run_in "$dir" setpriv --reuid="${runner%+*}" --regid="${runner%+*}" "$groups" "$XORMEND"
  fi
  expect_status 0
  expect_stderr "$message"
  expect_same "$dir/old" "$WORK/new"
  after=$(carried "$dir/old")
  if [ "$kept" = all ]; then
    if [ "$after" = "$before" ]; then pass; else fail "kept:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"; fi
  elif [ "$(stat -c '%u:%g %a' "$dir/old")" = "$kept" ]; then pass; else
    fail "owner, group and mode: $(stat -c '%u:%g %a' "$dir/old"), expected $kept"
  fi
  # The backup is the old file itself, as it was.
  if [ "$(carried "$dir/old.bak")" = "$before" ]; then pass; else fail "the backup changed"; fi
done

# An earlier mend file keeps what it carried.
CASE="create: over an earlier mend file with an ACL, an attribute and its owner"
dir=$WORK/create
mkdir "$dir"
cp "$WORK/old" "$WORK/new" "$dir/"
: >"$dir/xormend.dat"
chmod 600 "$dir/xormend.dat"
chown 1234:5678 "$dir/xormend.dat"
setfacl -m u:1235:r "$dir/xormend.dat"
set_attr "$dir/xormend.dat" user.origin "the earlier mend file's"
before=$(carried "$dir/xormend.dat")
run_in "$dir" "$XORMEND" old new old.bak
expect_status 0
expect_stderr ""
expect_same "$dir/xormend.dat" "$WORK/mend"
if [ "$(carried "$dir/xormend.dat")" = "$before" ]; then pass; else fail "not kept: $(carried "$dir/xormend.dat")"; fi

finish
