// The subcommands of vornimg. Each takes the arguments after its own name and
// returns the process exit status.
#pragma once

namespace vornimg {

enum ExitStatus : int { kExitOk = 0, kExitFileFailed = 1, kExitUsage = 2 };

int RunInfo(int argc, char** argv);
int RunDecode(int argc, char** argv);
int RunEncode(int argc, char** argv);
int RunPages(int argc, char** argv);
int RunDeletePage(int argc, char** argv);

}  // namespace vornimg
