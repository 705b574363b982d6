// vornimg: a command-line host of the filter.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// Picks a command by the first word of the command line and passes the remaining arguments to its
// handler. Each row of one table ties a name to its help text and its handler; main searches the
// table and PrintHelp lists it, so a new row makes a command both callable and documented. main
// deals with a missing command, help and the version before it searches, and whatever the handler
// returns becomes the exit status of the process.
struct Subcommand {
    const char* name;
    // Must begin with the command's name, because PrintHelp prints this text and not the name
    // field. PrintHelp indents the first line only, so further lines carry their own leading
    // spaces.
    const char* usage;
    // Gets only what follows the command's name: argv[0] is the first real argument, not a program
    // name, and argc can be 0.
    int (*run)(int argc, char** argv);
};

// Row order is the order of the help listing. Names must differ, since the search stops at the
// first match.
const Subcommand kSubcommands[] = {
    {"info", "info [--json] FILE...   what the filter reports for each file", RunInfo},
    {"decode", "decode [--region X,Y,W,H] [--page N] [--level 0|1|2] [--to png|ppm|pgm|bmp] IN OUT\n"
               "                        decode one page into a PNG, PGM/PPM or BMP file\n"
               "  decode [OPTIONS] [--to png|ppm|pgm|bmp] [--jobs N] -o DIR IN...\n"
               "                        decode many files into DIR, several at once",
     RunDecode},
    {"encode", "encode [--format CODE] [--quality Q] [--comment TEXT] [--thumbnail FILE] [--level 0|1|2]\n"
               "         [--append | --insert-at N] IN OUT\n"
               "                        save a PNG, PGM/PPM or BMP picture through the filter\n"
               "  encode [OPTIONS] [--jobs N] -o DIR IN...\n"
               "                        save many pictures into DIR, several at once\n"
               "  encode --stream [--format CODE] [--quality Q] [--passes P] IN OUT\n"
               "                        code a PNG, PGM/PPM or BMP picture row batch by row batch",
     RunEncode},
    {"pages", "pages [--json] FILE     what the filter reports for every page of a file", RunPages},
    {"delete-page", "delete-page FILE N      remove page N (1 = the first) of a TIFF file in place", RunDeletePage},
    {"markers", "markers [--json] FILE [-o DIR]\n"
                "                        the application and comment segments of a file, in order",
     RunMarkers},
    {"extension", "extension [--json] FILE [-o DIR]\n"
                  "                        the FlashPix extension streams of an Exif JPEG file",
     RunExtension},
    {"comment", "comment get [--json] [--page N] FILE [NAME...]\n"
                "  comment set [--page N] FILE NAME=TEXT...\n"
                "                        read or write the comments, Exif and GPS tags and IPTC datasets of a file",
     RunComment},
    {"tag", "tag get [--json] [--page N] FILE TAG\n"
            "  tag set [--page N] FILE TAG TYPE VALUE...\n"
            "                        read or change one tag of a TIFF page or an Exif JPEG file",
     RunTag},
    {"video", "video decode [--to png|ppm|bmp] IN -o DIR\n"
              "  video encode [--quality Q] [--fields 1|2] [--fps N] -o OUT.avi PICTURE...\n"
              "                        motion-JPEG AVI files: every frame to a picture, pictures to frames",
     RunVideo},
    {"transform", "transform (--rotate 90|180|270 | --flip-h | --flip-v | --transpose | --transverse) IN [OUT]\n"
                  "                        turn or mirror a file without loss, in place without OUT",
     RunTransform},
    {"stamp", "stamp get FILE OUT\n"
              "  stamp set FILE PICTURE\n"
              "                        write a file's stamp (thumbnail) as a picture, or put a picture in as its stamp",
     RunStamp},
};

void PrintHelp(FILE* out) {
    std::fprintf(out, "usage: vornimg COMMAND [ARGUMENTS]\n       vornimg --help | --version\n\ncommands:\n");
    for (const Subcommand& command : kSubcommands) {
        std::fprintf(out, "  %s\n", command.usage);
    }
    std::fprintf(out,
                 "\n'vornimg COMMAND --help' tells more about a command. A file argument of - is standard input\n"
                 "or standard output. The exit status is 0 when every file was read (and written), 1 when one\n"
                 "failed, 2 for a usage error.\n");
}

// Matches whole words only. The bare word help counts too and is tested before the table, so a row
// with that name could not be reached.
bool IsHelpOption(const char* argument) {
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 ||
           std::strcmp(argument, "help") == 0;
}

}  // namespace

}  // namespace vornimg

int main(int argc, char** argv) {
    using namespace vornimg;
    // Has to come first: without a command argv[1] is no string that strcmp could read.
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    if (IsHelpOption(argv[1])) {
        // Help that was asked for is a result and goes to standard output with success; the same
        // text after a usage error goes to standard error.
        PrintHelp(stdout);
        return kExitOk;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("vornimg %s\n", VORNFLT_VERSION);
        return kExitOk;
    }
    for (const Subcommand& command : kSubcommands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            // For "vornimg pages --json a.tif" argc is 4, so the handler gets 2 arguments starting
            // at "--json". The check above guarantees argc is at least 2, so the count cannot turn
            // negative.
            return command.run(argc - 2, argv + 2);
        }
    }
    std::fprintf(stderr, "vornimg: unknown command '%s'\n\n", argv[1]);
    PrintHelp(stderr);
    return kExitUsage;
}
