// A test helper for Windows (run under Wine): holds a file open as another
// program would, an editor or a running program, until told to let go.
//
//   hold_open FILE SHARING READY RELEASE
//
// SHARING is "read" (FILE_SHARE_READ only) or "all" (read, write and
// delete). Once FILE is open, the file READY is made; the helper then waits
// until the file RELEASE exists (at most a minute), and closes FILE.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("hold_open FILE read|all READY RELEASE\n", stderr);
    return 2;
  }
  DWORD sharing =
      std::strcmp(argv[2], "all") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 60000 && GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES; waited += 20)
    Sleep(20);
  CloseHandle(file);
  return 0;
}
