/* Loaded before a program's own code when the loader honours LD_PRELOAD: leaves a mark. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void inject(void) {
  const char* mark = getenv("XPC_TEST_INJECTED");
  if (!mark) return;
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}
