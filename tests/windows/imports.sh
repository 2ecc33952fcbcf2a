#!/usr/bin/env bash
# Each Windows program runs alone: linked statically, it imports from the
# DLLs that every Windows system has and from no other.
# Usage: imports.sh PROGRAM.exe...
source "$E2E_LIB"
need_tool x86_64-w64-mingw32-objdump
need_built "$@"

for exe in "$@"; do
  CASE="DLLs imported by $(basename "$exe")"
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if [ -n "$dlls" ]; then pass; else fail "no imports found"; fi
  others=$(echo "$dlls" | grep -v -x -e kernel32.dll -e msvcrt.dll -e 'api-ms-win-crt-.*\.dll' -e ucrtbase.dll)
  if [ -z "$others" ]; then pass; else fail "imports from $(echo "$others" | tr '\n' ' ')"; fi
done

finish
