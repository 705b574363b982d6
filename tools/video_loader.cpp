// vornimg video: opens the video module (video_module.h) and runs the
// command there. The module is looked for beside the program (a build
// folder), in the library folder of an installation relative to the
// program, and in the library folder the installation was configured for.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "video_module.h"

namespace vornimg {

namespace {

std::string ProgramDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? "." : program.substr(0, slash);
}

std::vector<std::string> ModuleCandidates() {
    const std::string directory = ProgramDirectory();
    return {directory + "/" + kVideoModuleName, directory + "/" VORNIMG_MODULE_DIR_FROM_PROGRAM "/" + kVideoModuleName,
            std::string(VORNIMG_INSTALLED_MODULE_DIR "/") + kVideoModuleName};
}

}  // namespace

int RunVideo(int argc, char** argv) {
    std::string reasons;
    for (const std::string& candidate : ModuleCandidates()) {
        if (access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            reasons += std::string("\n  ") + dlerror();
            continue;
        }
        auto entry = reinterpret_cast<VideoEntry>(dlsym(module, kVideoEntryName));
        if (entry == nullptr) {
            reasons += "\n  " + candidate + ": no " + kVideoEntryName;
            continue;
        }
        return entry(argc, argv);
    }
    std::fprintf(stderr, "vornimg video: the video module %s cannot be loaded (it needs FFmpeg's libavformat)%s\n",
                 kVideoModuleName, reasons.empty() ? ": it is not installed" : reasons.c_str());
    return kExitFileFailed;
}

}  // namespace vornimg
