#include "ZVFSModule/FileSystemExtension.h"

#include "fskit/ExtensionMain.h"

#include "log/FatalError.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  // The module mounts as root for whoever zvfskitd checked. Started by anyone
  // else, the set-group-ID file would lend its identity to the services and
  // act on devices its starter names, so it stops before saying a word to them.
  if (::getuid() != 0 || ::geteuid() != 0) {
    std::fprintf(stderr, "%s: refused: only zvfskitd, as root, starts the file-system module\n",
                 argc > 0 ? argv[0] : "zvfsmodule");
    return 77;
  }
  try {
    ZVFSModule::FileSystemExtension extension;
    return fskit::extensionMain(argc, argv, extension);
  } catch (const std::exception& error) {
    fatalError(error.what());
  }
}
