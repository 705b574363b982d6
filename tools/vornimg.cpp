// vornimg: a command-line host of the filter.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace vornimg {

namespace {

struct Subcommand {
    const char* name;
    const char* usage;
    int (*run)(int argc, char** argv);
};

const Subcommand kSubcommands[] = {
    {"info", "info [--json] FILE...   what the filter reports for each file", RunInfo},
    {"decode", "decode [--region X,Y,W,H] [--page N] [--level 0|1|2] IN OUT\n"
               "                        decode one page into a PNG, PGM/PPM or BMP file\n"
               "  decode [OPTIONS] [--to png|ppm|bmp] [--jobs N] -o DIR IN...\n"
               "                        decode many files into DIR, several at once",
     RunDecode},
    {"encode", "encode [--format CODE] [--quality Q] [--comment TEXT] [--thumbnail FILE] [--level 0|1|2]\n"
               "         [--append | --insert-at N] IN OUT\n"
               "                        save a PNG, PGM/PPM or BMP picture through the filter\n"
               "  encode [OPTIONS] [--jobs N] -o DIR IN...\n"
               "                        save many pictures into DIR, several at once",
     RunEncode},
    {"pages", "pages [--json] FILE     what the filter reports for every page of a file", RunPages},
    {"delete-page", "delete-page FILE N      remove page N (1 = the first) of a TIFF file in place", RunDeletePage},
};

void PrintHelp(FILE* out) {
    std::fprintf(out, "usage: vornimg COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const Subcommand& command : kSubcommands) {
        std::fprintf(out, "  %s\n", command.usage);
    }
    std::fprintf(out,
                 "\nThe exit status is 0 when every file was read (and written), 1 when one failed, 2 for a usage "
                 "error.\n");
}

}  // namespace

}  // namespace vornimg

int main(int argc, char** argv) {
    using namespace vornimg;
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) {
        PrintHelp(stdout);
        return kExitOk;
    }
    for (const Subcommand& command : kSubcommands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            return command.run(argc - 2, argv + 2);
        }
    }
    std::fprintf(stderr, "vornimg: unknown command '%s'\n\n", argv[1]);
    PrintHelp(stderr);
    return kExitUsage;
}
