// The directory model against libtiff's own listings.
#include <sstream>

#include "metadata/libtiff_peer.h"
#include "metadata/tiff_directory.h"
#include "metadata/tiff_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

// The base set-up runs ahead of the tool check because googletest still calls TearDown after a
// skip in SetUp; only the test body is left out.
class TiffDirectoryPeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!LibtiffToolsPresent()) {
            GTEST_SKIP() << "libtiff tools are not installed";
        }
    }
};

// "tag type count" for every entry of a tiffdump directory listing, plus
// the value of single SHORT and LONG entries.
std::vector<std::string> DumpedEntries(const std::string& listing) {
    // A wanted line looks like "Orientation (274) SHORT (3) 1<6>" and becomes "274 3 1 = 6". The
    // first bracket holds the tag, the second the type, and the count stands between the second
    // bracket and the '<'. A line lacking one of these marks, such as a listing's heading, which
    // has no '<', is passed over.
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tagOpen = line.find(" (");
        const size_t typeOpen = line.find(" (", tagOpen + 2);
        const size_t values = line.find('<');
        if (tagOpen == std::string::npos || typeOpen == std::string::npos || values == std::string::npos) {
            continue;
        }
        // Tags libtiff does not know are listed in hexadecimal.
        const std::string tag = std::to_string(std::stoul(line.substr(tagOpen + 2), nullptr, 0));
        const std::string type = line.substr(typeOpen + 2, line.find(')', typeOpen) - typeOpen - 2);
        // The 2 skips the closing bracket and the blank behind it.
        const size_t countStart = line.find(')', typeOpen) + 2;
        const std::string count = line.substr(countStart, values - countStart);
        std::string entry = tag + " " + type + " " + count;
        // OurEntries applies the same condition. The two lists are compared as text, so both
        // conditions have to change together.
        if ((type == "3" || type == "4") && count == "1") {
            entry += " = " + line.substr(values + 1, line.find('>') - values - 1);
        }
        entries.push_back(entry);
    }
    return entries;
}

// Renders the model in the text form that DumpedEntries produces, so a mismatch shows up as two
// readable lists.
std::vector<std::string> OurEntries(const TiffDirectory* dir) {
    std::vector<std::string> entries;
    for (int32_t i = 0; i < dir->count; ++i) {
        const DirectoryEntry& e = dir->entries()[i];
        std::string entry = std::to_string(e.tag) + " " + std::to_string(e.type) + " " + std::to_string(e.count);
        if ((e.type == kTypeShort || e.type == kTypeLong) && e.count == 1) {
            entry += " = " + std::to_string(EntryWord(e));
        }
        entries.push_back(entry);
    }
    return entries;
}

// Cuts the output so that a piece starts with its own heading and runs up to the next one. Text
// ahead of the first heading is dropped, and output without a heading gives an empty list, which
// is why callers check the size before they index.
std::vector<std::string> DumpListings(const std::string& command) {
    std::vector<std::string> listings;
    const std::string dump = RunOutput(command);
    size_t at = dump.find("Directory ");
    while (at != std::string::npos) {
        // Searching from at + 1 steps past the heading just found; from at it would be found again
        // and the loop would not end.
        const size_t next = dump.find("Directory ", at + 1);
        listings.push_back(dump.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return listings;
}

TEST_F(TiffDirectoryPeerTest, DirectoriesReadAsLibtiffListsThem) {
    for (const bool big : {false, true}) {
        const std::string path = MakeJpegTiff(big ? "mm.tif" : "ii.tif", 3, big, true);
        ASSERT_FALSE(path.empty());
        const std::vector<std::string> listings = DumpListings("tiffdump " + path);
        ASSERT_EQ(listings.size(), 3u);
        const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        ASSERT_NE(file, kKernelBadHandle);
        TiffCursor cursor;
        ResetCursor(&cursor, file);
        ASSERT_EQ(OpenTiff(&cursor, 0), kResultSuccess);
        for (uint32_t page = 1; page <= 3; ++page) {
            // GotoPage takes the page by pointer, so it gets a copy and the loop counter stays out
            // of its reach.
            uint32_t reached = page;
            ASSERT_EQ(GotoPage(&cursor, &reached, nullptr), kResultSuccess);
            TiffDirectory* dir = ReadDirectory(&cursor);
            ASSERT_NE(dir, nullptr);
            EXPECT_EQ(OurEntries(dir), DumpedEntries(listings[page - 1])) << "page " << page;
            // Tag 347 holds the shared JPEG tables, which open with the JPEG start marker FF D8.
            // The text comparison covers only the tag, type and count of such a value, so its
            // first bytes are checked here.
            const DirectoryEntry* tables = FindEntry(dir, 347);
            ASSERT_NE(tables, nullptr);
            EXPECT_EQ(EntryBlock<const uint8_t>(*tables)[0], 0xFF);
            EXPECT_EQ(EntryBlock<const uint8_t>(*tables)[1], 0xD8);
            FreeDirectory(dir);
            // Reopening puts the cursor back at the head of the chain before the next GotoPage.
            ASSERT_EQ(OpenTiff(&cursor, 0), kResultSuccess);
        }
        KernelFileClose(file);
    }
}

TEST_F(TiffDirectoryPeerTest, SerialisedBlockIsATiffThatLibtiffLists) {
    TiffBytes t(true);
    const uint32_t rational = t.Append({0, 0, 0, 72, 0, 0, 0, 1});
    // The sub-directory and the second directory go in before the main one, whose entries and next
    // field need their offsets.
    const uint32_t exif = t.AddDirectory({Short(40962, 640), Short(40963, 480)});
    const uint32_t second = t.AddDirectory({Short(259, 6)});
    t.SetFirst(t.AddDirectory({Ascii(270, "ab"), Short(274, 6), At(282, 5, 1, rational), At(34665, 4, 1, exif)},
                              second));
    TiffDirectory* dir = ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), true);
    ASSERT_NE(dir, nullptr);
    uint8_t* block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(SerialiseExifBlock(dir, &block, &length), kResultSuccess);
    const std::string path = TempPath("block.tif");
    WriteFileBytes(path, std::vector<uint8_t>(block, block + length));
    KernelBlockFree(block);
    // FreeDirectory does not release the second directory, so that goes separately, and first,
    // while dir still holds the pointer to it.
    FreeDirectory(dir->second);
    FreeDirectory(dir);

    const std::vector<std::string> listings = DumpListings("tiffdump " + path);
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_NE(listings[0].find("Directory 0: offset 8 "), std::string::npos) << listings[0];
    // The 62 is where the Exif directory starts, right behind the main one: 8 bytes of header, 2
    // of count, 4 entries of 12 bytes and 4 for the next field.
    EXPECT_EQ(DumpedEntries(listings[0]),
              (std::vector<std::string>{"270 2 3", "274 3 1 = 6", "282 5 1", "34665 4 1 = 62"}));
    EXPECT_NE(listings[0].find("RATIONAL (5) 1<72>"), std::string::npos) << listings[0];
    EXPECT_NE(listings[0].find("ASCII (2) 3<ab\\0>"), std::string::npos) << listings[0];
    EXPECT_EQ(DumpedEntries(listings[1]), (std::vector<std::string>{"259 3 1 = 6"}));
    // The Exif directory hangs from a tag and not from the chain, so the plain dump does not list
    // it and it is asked for by offset.
    const std::vector<std::string> exifListing = DumpListings("tiffdump -o 62 " + path);
    ASSERT_FALSE(exifListing.empty());
    EXPECT_EQ(DumpedEntries(exifListing[0]), (std::vector<std::string>{"40962 3 1 = 640", "40963 3 1 = 480"}));
}

// A tag added to page 2 in place: the directory moves to the end and
// libtiff finds it there, with the rest of the file as it was.
TEST_F(TiffDirectoryPeerTest, DirectoryGrownInPlaceIsFoundByLibtiff) {
    for (const bool big : {false, true}) {
        const std::string path = MakeJpegTiff(big ? "mm.tif" : "ii.tif", 3, big, false);
        ASSERT_FALSE(path.empty());
        const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenReadWrite, kKernelPermitWrite);
        ASSERT_NE(file, kKernelBadHandle);
        TiffCursor cursor;
        ResetCursor(&cursor, file);
        ASSERT_EQ(OpenTiff(&cursor, 0), kResultSuccess);
        uint32_t page = 2;
        ASSERT_EQ(GotoPage(&cursor, &page, nullptr), kResultSuccess);
        DirectoryEntry* entries = nullptr;
        int32_t count = 0;
        uint32_t next = 0;
        // The 1 asks for a spare slot behind the entries read; it matches the capacity of count +
        // 1 given to AddOrReplaceRawEntry.
        ASSERT_EQ(ReadRawEntries(&cursor, 0, 1, &entries, &count, &next), kResultSuccess);
        const int32_t before = count;
        // The 6 counts the terminating NUL. At more than 4 bytes the text cannot sit in the entry
        // and has to be stored elsewhere in the file.
        const EntrySource make{271, kTypeAscii, 6, "Maker"};
        ASSERT_EQ(AddOrReplaceRawEntry(&cursor, entries, &count, count + 1, &make, true), kResultSuccess);
        uint32_t offset = cursor.ifdOffset;
        // A larger count than before tells the writer that the old place is too small. The offset
        // goes in as the old place and comes back as the new one, linkPosition says which field
        // must point there, and next keeps page 3 attached.
        ASSERT_EQ(WriteRawDirectory(&cursor, entries, count, count > before, &offset, next, cursor.linkPosition),
                  kResultSuccess);
        KernelFree(entries);
        KernelFileClose(file);
        EXPECT_EQ(offset % 2, 0u);
        // Three widths in their old order show that the chain still runs through the moved
        // directory to page 3.
        EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "8", "24"}));
        const std::vector<std::string> makes = LinesWith(RunOutput("tiffinfo " + path), "Make: ");
        EXPECT_EQ(makes, (std::vector<std::string>{"  Make: Maker"}));
        EXPECT_TRUE(PeerCopiesEveryPage(path));
    }
}

}  // namespace
}  // namespace vorn::test
