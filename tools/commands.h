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
int RunMarkers(int argc, char** argv);
int RunExtension(int argc, char** argv);
int RunComment(int argc, char** argv);
int RunTag(int argc, char** argv);
int RunVideo(int argc, char** argv);
int RunTransform(int argc, char** argv);
int RunStamp(int argc, char** argv);

}  // namespace vornimg
