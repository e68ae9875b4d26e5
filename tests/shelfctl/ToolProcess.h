#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// The shelfctl executable run as a child process with its own environment.
class ToolProcess {
public:
  struct Result {
    int status = -1; // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
  };

  // Starts the tool with the arguments in `workingDirectory`; `environment`
  // entries replace or add to this process's environment.
  ToolProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
              const std::string& workingDirectory);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  // Waits for the end of the child and collects its output (the tool writes
  // far less than a pipe holds, so waiting first cannot block it).
  Result wait();

private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};
