/* Holds a file open without sharing, the way another Windows program (an
 * editor, a virus scanner, a second host) can lock the library's log.
 *
 *   brx_file_holder PATH
 *
 * Opens (or creates) PATH with share mode 0, prints "held" and waits until
 * its standard input ends, then closes the file and prints "released". */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: brx_file_holder PATH\n");
    return 2;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    printf("failed\t%lu\n", GetLastError());
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  char buffer[64];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0) {
  }
  CloseHandle(file);
  printf("released\n");
  return 0;
}
