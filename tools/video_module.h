// The video command lives in a module of its own, vornimg-video.so, which
// vornimg opens only when the command runs: the module links FFmpeg's
// container libraries, whose loading would otherwise add tens of
// milliseconds to the start of every other command.
#pragma once

namespace vornimg {

// The module's one export: runs "vornimg video" on the arguments after the
// command's name and returns the exit status.
using VideoEntry = int (*)(int argc, char** argv);
inline constexpr const char* kVideoEntryName = "VornimgVideoMain";
inline constexpr const char* kVideoModuleName = "vornimg-video.so";

}  // namespace vornimg
